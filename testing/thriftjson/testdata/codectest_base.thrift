// Types the codec test's service uses from a second file, as the engine's files do.
namespace cpp kiv.codectest

enum Shade {
  LIGHT = 1,
  DARK = 2
}

typedef Shade ShadeAlias
typedef list<Shade> Shades

struct Point {
  1: required i64 x;
  2: optional string label;
  3: Shade shade = Shade.LIGHT;
}

exception Refused {
  1: string reason;
  2: i32 code;
}
