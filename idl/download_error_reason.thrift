/*
 * Why the sync application could not download an item. The values are kept
 * by the engine and sent back in retry requests, so they never change.
 */

namespace cpp kiv

enum DownloadErrorReason {
  NONE = 0,
  UNKNOWN = 1,
  PERMISSION = 2,
  TIMEOUT = 3,
  VERSION_MISMATCH = 4,
  ABORTED = 5,
  UNEXPECTED_SIZE = 6,
  CONNECTION_ERROR = 7,
  ITEM_LOCKED_AGAINST_DOWNLOADS = 8,
  OFFLINE = 9,
  HD_CAP_REACHED = 10,
  FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY = 11,
  FORBIDDEN_BY_UNKNOWN_POLICY = 12,
  CANCELLED = 13,
  FORBIDDEN_BY_SHIELD_MALICIOUS_CONTENT_POLICY = 14
}
