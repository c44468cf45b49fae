// Shared by the two readers (dsf_reader.cpp, dff_reader.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/dsd_readers.h"

struct DsdFileHeader;

// Opens the file and takes the layout of the checked header.
bool dsd_reader_open(DsdReaderBase* r, const char* path, const DsdFileHeader& h);
void dsd_reader_close(DsdReaderBase* r);
// Reads up to n bytes at offset; false on an error or nothing read.
bool dsd_reader_pread(const DsdReaderBase* r, uint64_t offset, uint8_t* dst, size_t n, size_t* got);
void dsd_reader_advance(DsdReaderBase* r, int channel, uint64_t n);
