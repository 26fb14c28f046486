enum ItemType {
  FILE = 0,
  FOLDER = 1,
  LEGACY_FUSE_PACKAGE = 2,
  MAC_PACKAGE = 3
}
