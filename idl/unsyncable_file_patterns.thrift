/*
 * Names that are never synchronised as ordinary items, grouped by reason.
 * String literals here pass through the IDL's escape processing: write "\\\\"
 * for one backslash of the regular expression and "\r" for a carriage return.
 * Schema migrations keep frozen copies of older versions of these lists, so a
 * change here never rewrites what they judged.
 */

include "shared_file_patterns.thrift"

namespace cpp kiv

enum IgnorableReasons {
  HIDDEN = 0,
  SYSTEM_FILE = 1,
  TEMPORARY = 2,
  LINK_OR_ALIAS = 3
}

enum UnsupportedReasons {
  UNSUPPORTED_NAME = 0,
  WEB_ONLY = 1,
  UNSUPPORTED_FILE_TYPE = 2
}

const list<shared_file_patterns.FileNamePattern> HIDDEN_FILE_PATTERNS = [
  { "regex": "^[.].*$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]bak$", "caseSensitive": false, "filterFilesOnly": true }
]

// The custom-icon file's name ends in a carriage return.
const list<shared_file_patterns.FileNamePattern> SYSTEM_FILE_PATTERNS = [
  { "regex": "^thumbs[.]db$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": "^desktop[.]ini$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": "^[.]DS_Store$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": "^Icon\r$", "caseSensitive": false, "filterFilesOnly": true }
]

// Eight upper-case hex digits is the one case-sensitive pattern: lower-case
// names of that shape are ordinary files.
const list<shared_file_patterns.FileNamePattern> TEMPORARY_FILE_PATTERNS = [
  { "regex": ".*[.]tmp$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]partial$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]crdownload$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]part$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": "^[0-9A-F]{8}$", "caseSensitive": true, "filterFilesOnly": true },
  { "regex": "^[~].*", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qbi$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]nwd[~]$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]nfw[~]$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.][~]pr$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": "^.+[.]~(?:neo|nlk)$", "caseSensitive": false, "filterFilesOnly": true }
]

const list<shared_file_patterns.FileNamePattern> LINK_OR_ALIAS_FILE_PATTERNS = [
  { "regex": ".*[.]lnk$", "caseSensitive": false, "filterFilesOnly": true }
]

// The map values repeat the lists above entry for entry: the IDL compiler
// copies a list constant named inside another constant as an empty list.
const map<IgnorableReasons, list<shared_file_patterns.FileNamePattern>> IGNORABLE_FILE_PATTERNS = {
  IgnorableReasons.HIDDEN: [
    { "regex": "^[.].*$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]bak$", "caseSensitive": false, "filterFilesOnly": true }
  ],
  IgnorableReasons.SYSTEM_FILE: [
    { "regex": "^thumbs[.]db$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": "^desktop[.]ini$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": "^[.]DS_Store$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": "^Icon\r$", "caseSensitive": false, "filterFilesOnly": true }
  ],
  IgnorableReasons.TEMPORARY: [
    { "regex": ".*[.]tmp$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]partial$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]crdownload$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]part$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": "^[0-9A-F]{8}$", "caseSensitive": true, "filterFilesOnly": true },
    { "regex": "^[~].*", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qbi$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]nwd[~]$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]nfw[~]$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.][~]pr$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": "^.+[.]~(?:neo|nlk)$", "caseSensitive": false, "filterFilesOnly": true }
  ],
  IgnorableReasons.LINK_OR_ALIAS: [
    { "regex": ".*[.]lnk$", "caseSensitive": false, "filterFilesOnly": true }
  ]
}

// These two apply to folders as well: no item may carry such a name.
const list<shared_file_patterns.FileNamePattern> UNSUPPORTED_NAME_PATTERNS = [
  { "regex": ".*\\\\.*", "caseSensitive": false, "filterFilesOnly": false },
  { "regex": ".*[\\t\\n\\f ]$", "caseSensitive": false, "filterFilesOnly": false }
]

const list<shared_file_patterns.FileNamePattern> WEB_ONLY_FILE_PATTERNS = [
  { "regex": ".*[.]webdoc$", "caseSensitive": false, "filterFilesOnly": true }
]

// The second dot of the .tlg patterns is unescaped and matches any character;
// stored decisions depend on that, so it stays.
const list<shared_file_patterns.FileNamePattern> UNSUPPORTED_FILE_TYPE_PATTERNS = [
  { "regex": ".*[.]pst$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qbw$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]nd$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qbw.tlg$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]des$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qba$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qba.tlg$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qbr$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qby$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]qdt$", "caseSensitive": false, "filterFilesOnly": true }
]

// Repeats the lists above entry for entry, as IGNORABLE_FILE_PATTERNS does.
const map<UnsupportedReasons, list<shared_file_patterns.FileNamePattern>> UNSUPPORTED_ITEM_PATTERNS = {
  UnsupportedReasons.UNSUPPORTED_NAME: [
    { "regex": ".*\\\\.*", "caseSensitive": false, "filterFilesOnly": false },
    { "regex": ".*[\\t\\n\\f ]$", "caseSensitive": false, "filterFilesOnly": false }
  ],
  UnsupportedReasons.WEB_ONLY: [
    { "regex": ".*[.]webdoc$", "caseSensitive": false, "filterFilesOnly": true }
  ],
  UnsupportedReasons.UNSUPPORTED_FILE_TYPE: [
    { "regex": ".*[.]pst$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qbw$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]nd$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qbw.tlg$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]des$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qba$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qba.tlg$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qbr$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qby$", "caseSensitive": false, "filterFilesOnly": true },
    { "regex": ".*[.]qdt$", "caseSensitive": false, "filterFilesOnly": true }
  ]
}
