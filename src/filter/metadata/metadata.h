// Tags, comments and pages: what other folders may call from the metadata
// side. The save side calls the EXIF and GPS writers from its directory
// writer.
#pragma once

#include <cstdint>

#include "filter/metadata/comment_fields.h"
#include "filter/structure/directory_entries.h"
#include "filter/structure/structure.h"
#include "tiffilter/filter.h"

// ---- EXIF and GPS sub-directories -------------------------------------------

// Writes the EXIF directory (at least ExifVersion, FlashpixVersion and
// ColorSpace) and its values at the writer's position and leaves the writer
// after them. SUCCESS, ERROR_NO_MEMORY, ERROR_FILE_SEEK or ERROR_FILE_WRITE.
int32_t writeExifDirectory(FileWriter* writer, const CommentTable* comments);
// The same for the GPS directory; 0 when no GPS comment qualifies (nothing is
// written).
int32_t writeGpsDirectory(FileWriter* writer, const CommentTable* comments);

// True when some GPS comment qualifies, so that the page gets a GPS directory.
bool hasGpsDirectory(const CommentTable* comments);
// Adds the entry of `pointerTag` (ExifIFD or GPSInfo) to the list, linking
// to the writer's position, and writes that sub-directory there. A GPS
// directory without fields is not written and gets no entry.
int32_t writeSubDirectoryLink(FileWriter* writer, EntryList* list, uint16_t pointerTag,
                              const CommentTable* comments);

// ---- Page deletion -----------------------------------------------------------

// From the first directory (header as readHeader left it) to the
// second-to-last directory of the chain (the only one of a one-page file):
// *pages receives the number of directories. SUCCESS, ERROR_FILE_READ or
// ERROR_FILE_SEEK. A link back to a directory already walked ends the chain.
// `ticket`: the chain cache's, for a caller that holds the file's lock.
int32_t unlinkLastPage(int32_t file, FileHeader* header, int32_t* pages,
                       ChainTicket* ticket = nullptr);

// ---- Finding a tag in one directory -------------------------------------------

// One entry as it stands in the file and as converted to host order.
struct FoundEntry {
    uint8_t Raw[TIFF_ENTRY_BYTES];
    DirectoryEntry Entry;
};

// Scans `count` entries from `entryPosition` for the first with `tag`.
// SUCCESS when found, 0 when absent, or the read's failure (ERROR_FILE_SEEK;
// ERROR_FILE_READ when the entries run past the end of the file before it).
int32_t findEntry(const FileReader* reader, uint32_t entryPosition, uint32_t count, uint16_t tag,
                  FoundEntry* found);

// True for the format codes of this filter.
bool isFilterFormat(int32_t format);

// Opens `fileName` for reading, runs `read` on it and closes it again:
// ERROR_FILE_OPEN when there is no name or the file cannot be opened.
int32_t readOpenedFile(const char* fileName, int32_t (*read)(int32_t file, void* request),
                       void* request);

// The page `pageNumber` (compared as unsigned: 0 and 1 the first page, past
// the end the last) of an open file: *header and *entryPosition describe its
// directory. SUCCESS, 0 (not a TIFF file), ERROR_FILE_SEEK or ERROR_FILE_READ.
int32_t openPage(int32_t file, int32_t pageNumber, FileHeader* header, uint32_t* entryPosition);
