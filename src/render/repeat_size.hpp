#pragma once

// How far a pattern's counted repeats unroll: the linear-time engine builds
// its automaton from every position a "{n,m}" can reach, and its compile
// time grows faster than that count ("x.{0,10000}y" takes seconds), with no
// way to interrupt it. The count is read from the text alone, so a pattern
// can be judged before the engine sees it.

#include <cstddef>
#include <string_view>

namespace pavix::render {

// The sum over the pattern's counted repeats ("{n}", "{n,}", "{n,m}") of
// their largest finite bound, a repeated group's bound multiplied by what
// its own repeats unroll to. Saturates at a billion.
size_t countedRepeatSize(std::string_view pattern);

}  // namespace pavix::render
