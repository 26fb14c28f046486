// Uniform type identifiers: a fixed table of the types our programs name, which extensions they
// claim and what they conform to, standing in for the system's type registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform::uti {

inline constexpr char kItem[] = "public.item";
inline constexpr char kContent[] = "public.content";
inline constexpr char kData[] = "public.data";
inline constexpr char kDirectory[] = "public.directory";
inline constexpr char kFolder[] = "public.folder";
inline constexpr char kPackage[] = "com.apple.package";
inline constexpr char kSymbolicLink[] = "public.symlink";
inline constexpr char kPlainText[] = "public.plain-text";
inline constexpr char kPDF[] = "com.adobe.pdf";

// Whether `type` is `other` or conforms to it through the table (every type conforms to
// public.item; a dynamic type conforms to what it was made for).
bool conformsTo(std::string_view type, std::string_view other);

// The type that claims the file-name extension (without the dot, any case) and conforms to
// `conformingTo`. An extension that no such type claims gets a dynamic type ("dyn.<ext>")
// that conforms to `conformingTo`, as the system makes them; an empty extension gets none.
std::optional<std::string> typeForExtension(std::string_view extension,
                                            std::string_view conformingTo = kData);

// The declared type that claims the extension, whatever it conforms to; none when undeclared.
std::optional<std::string> declaredTypeForExtension(std::string_view extension);

}  // namespace kiv::platform::uti

namespace kp = kiv::platform;
