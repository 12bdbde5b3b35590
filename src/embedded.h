// Files built into the program: each is turned into a C++ source when it
// changes (cmake/embed_file.cmake) and read as its bytes. Thread-safe: the
// bytes are constant.
#ifndef TAVRIN_EMBEDDED_H_
#define TAVRIN_EMBEDDED_H_

#include <string_view>

// src/report_page.css: the style sheet of the report's page.
std::string_view ReportPageStyle();
// src/report_page.js: the script of the report's page (sorting, filtering).
std::string_view ReportPageScript();

#endif  // TAVRIN_EMBEDDED_H_
