#pragma once
// The media library's own log: its lines can quote what a wall sent (a
// line of an SDP answer it could not parse), so they never go to the
// terminal raw. They go into the program's log instead, at their level,
// escaped there, cut, and a line repeated from one place of the library
// only counted after the first few.
namespace halvit {

// Takes the library's warnings and errors into the program's log and stops
// its own writing to standard error. Once per process; later calls do nothing.
void routeLibraryLog();

}  // namespace halvit
