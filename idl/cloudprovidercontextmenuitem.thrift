/*
 * The entries of an item's context menu. There is deliberately no value 0:
 * a zero that arrives on the wire is "no entry", not the first one.
 */

namespace cpp kiv

enum CloudProviderContextMenuItem {
  VIEW_ON_KIV = 1,
  COPY_SHARED_LINK = 2,
  EMAIL_SHARED_LINK = 3,
  LOCK = 4,
  UNLOCK = 5,
  CREATE_KIVNOTE = 6,
  CREATE_KIVCANVAS = 7,
  MANAGE_COLLABORATORS = 8,
  MARK_FOR_OFFLINE = 9,
  UNMARK_FOR_OFFLINE = 10,
  SEARCH_IN_FOLDER = 11,
  IGNORED_ITEM_MESSAGE = 12,
  MANUAL_REFRESH_FILE = 13,
  MANUAL_REFRESH_FOLDER = 14,
  SEND_TO_KIV_SIGN = 15,
  PREFERENCES = 16,
  HIDE_FILE = 17,
  HIDE_FOLDER = 18,
  ASK_KIV_AI = 19,
  HIDE_CONTENT = 20,
  SHARE = 21,
  SUMMARIZE_WITH_KIV_AI = 22,
  OPEN_WITH_CLAUDE_CODE = 23,
  OPEN_WITH_CLAUDE_COWORK = 24,
  OPEN_WITH_CURSOR = 25,
  OPEN_WITH_CODEX = 26,
  OPEN_WITH_CHATGPT = 27
}
