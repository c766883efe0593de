#pragma once
// Marks an English text of the program that the page shows: the page
// translates it through its table of the program's texts, matching the
// {name} parts of a template against what was filled in. The page test
// gathers every marked text from the sources and wants a translation of
// each in every UI language, so a text the page shows is written marked.

namespace halvit {

constexpr const char* pageText(const char* english) { return english; }

}  // namespace halvit
