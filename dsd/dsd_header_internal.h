// Between the DSD file source (hq_dsd.cpp) and its header checks
// (dsd_header.cpp). Nothing outside dsd/ includes it.
#pragma once

// The calling thread's refusal text (DsdFile_GetLastError), also written to
// standard error.
void dsd_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dsd_clear_error();
struct DsdFileHeader;

// The header checks of DsdFile_CheckHeaderFd on the regular file at `path`;
// *info (cleared first, never NULL) gets what the header says.
bool dsd_check_header_path(const char* path, DsdFileHeader* info);
