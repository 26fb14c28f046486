// Fills a localised format of Foundation's kind ("%1$@ is releasing your %2$@ & %3$@ folders.")
// with text arguments, as translations reorder them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// "%N$@" is the N-th argument (from 1), "%@" the next one in order, "%%" a percent sign; "%d",
// "%i", "%N$d" and "%N$i" (also with the length "l" or "ll", as in "%lld") take a number the
// caller has written as text, in the same way. A specifier without
// its argument, and any other "%" sequence, stays as it is written: neither the format nor an
// argument is ever read as a printf format.
std::string formatLocalized(std::string_view format, const std::vector<std::string>& arguments);

}  // namespace kiv
