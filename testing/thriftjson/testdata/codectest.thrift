// Every kind of value the codec must carry, in the shapes the engine's services use.
include "codectest_base.thrift"

namespace cpp kiv.codectest

union Choice {
  1: i32 number;
  2: string text;
}

struct Everything {
  1: bool flag;
  2: i8 tiny;
  3: i16 small;
  4: i32 medium;
  5: i64 large;
  6: double real;
  7: string text;
  8: binary blob;
  9: codectest_base.Shade shade;
  10: codectest_base.ShadeAlias aliased;
  11: codectest_base.Shades shades;
  12: list<codectest_base.Point> points;
  13: set<i16> numbers;
  14: map<string, i64> counts;
  15: map<codectest_base.Shade, codectest_base.Point> byShade;
  16: map<list<i32>, string> byList;
  17: optional Choice choice;
  18: list<list<string>> nested;
  19: map<i64, string> byNumber;
}

service CodecBase {
  i32 ping(1: i32 value),
}

service CodecSample extends CodecBase {
  oneway void notify(1: i64 id, 2: codectest_base.Point point, 3: codectest_base.ShadeAlias shade),
  codectest_base.Point find(1: i64 id, 2: list<codectest_base.Shade> shades) throws (1: codectest_base.Refused error),
  void nothing(),
  Everything echo(1: Everything value),
  map<codectest_base.Shade, i32> tally(1: set<codectest_base.Shade> seen),
}
