/*
 * The file-name pattern record and the names of online-only documents.
 * String literals here pass through the IDL's escape processing: write "\\\\"
 * for one backslash of the regular expression and "\r" for a carriage return.
 */

namespace cpp kiv

struct FileNamePattern {
  1: required string regex,
  2: required bool caseSensitive,
  3: required bool filterFilesOnly
}

const list<FileNamePattern> ONLINE_FILE_PATTERNS = [
  { "regex": ".*[.]gdoc$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]gsheet$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]gslide$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]gslides$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]kivnote$", "caseSensitive": false, "filterFilesOnly": true },
  { "regex": ".*[.]kivcanvas$", "caseSensitive": false, "filterFilesOnly": true }
]
