// Which top-level windows are the writer's document windows, and in what order the mirror
// tries them. The identity of the writer on this desktop (its window classes and programs) is
// kept here, in one table; the programs come from the office host table.
//
// Order: windows whose title shows a document first, then front-most first. Never by area (the
// suite's start page is often larger than the document window) and never the largest document
// window (the tablet must follow the document the teacher switches to).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mirror/window_system.h"

namespace mwk::mirror {

// Title word of the service's own hidden scratch documents, which are never mirrored.
inline constexpr const char* SCRATCH_MARK = "mwkdesk_scratch";
// A window without a brand word in its title must be at least this large to count.
inline constexpr long long MIN_UNBRANDED_AREA = 40000;

// Window classes (instance or class name, lower-cased) of the writer's windows.
const std::vector<std::string>& writer_window_classes();

// Whether the window belongs to the writer: by window class, or by program name.
bool is_writer_program(const TopWindow& window);
// Whether the title shows a tab of another program of the suite (a presentation or a sheet).
bool shows_non_writer(const std::string& title);
// Whether the (any case) title names a document file.
bool title_has_document(const std::string& title);

// The candidate writer windows, best first. `unreachable` says whether a window is marked as
// one the office program could not be reached through.
std::vector<WindowId> rank_writer_windows(const std::vector<TopWindow>& windows,
                                          const std::function<bool(WindowId)>& unreachable);

}  // namespace mwk::mirror
