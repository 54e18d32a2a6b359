// fltDeletePage: takes one page out of a file's chain of directories in
// place. Only the one 4-byte link that leads to the page changes; the page's
// directory and data stay in the file, unreferenced, and the file keeps its
// length. A link written in part is put back, so a failed deletion leaves
// every page readable.
#include "filter/metadata/metadata.h"
#include "filter/structure/chain_cache.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t LAST_PAGE = -1;
constexpr uint32_t HEADER_LINK = 4;  // the header's link to the first directory

// Walks from the first directory to page `page`; *reached is the page the
// walk arrived at. The walks of one deletion share the ticket of the file's
// lock, so the chain cache lets each resume what the one before it found.
int32_t walkTo(int32_t file, const FileHeader* first, int32_t page, FileHeader* header,
               uint32_t* entryPosition, int32_t* reached, ChainTicket* ticket) {
    *header = *first;
    *entryPosition = first->DirectoryOffset + TIFF_COUNT_BYTES;
    *reached = page;
    return locatePage(file, header, reached, entryPosition, ticket);
}

// Offset of the next link of the directory `header` and `entryPosition` describe.
int32_t linkAfter(const FileHeader* header, uint32_t entryPosition, uint32_t* position) {
    const uint64_t at =
        uint64_t(entryPosition) + uint64_t(TIFF_ENTRY_BYTES) * uint16_t(header->EntryCount);
    if (at > INT32_MAX) return ERROR_FILE_SEEK;
    *position = uint32_t(at);
    return SUCCESS;
}

// The link of page `page` of the chain: its offset and value.
int32_t pageLink(int32_t file, const FileHeader* first, int32_t page, uint32_t* position,
                 uint32_t* value, ChainTicket* ticket) {
    FileHeader header;
    uint32_t entryPosition;
    int32_t reached;
    int32_t result = walkTo(file, first, page, &header, &entryPosition, &reached, ticket);
    if (result != SUCCESS) return result;
    if (reached != page) return ERROR_PAGE_NOT_FOUND;
    result = linkAfter(&header, entryPosition, position);
    if (result != SUCCESS) return result;
    const FileReader reader = headerReader(file, &header);
    return readU32At(&reader, *position, value);
}

int32_t deletePage(int32_t file, const FileHeader* first, int32_t pageNumber) {
    FileHeader last = *first;
    int32_t pages = 0;
    ChainTicket ticket{-1, 0};
    int32_t result = unlinkLastPage(file, &last, &pages, &ticket);
    if (result != SUCCESS) {
        // A chain that breaks before the page is not walked past.
        if (pageNumber != LAST_PAGE && pageNumber - 1 > pages) return ERROR_PAGE_NOT_FOUND;
        return result;
    }
    const int32_t page = pageNumber == LAST_PAGE ? pages : pageNumber;
    if (page < 1 || page > pages + 1) return ERROR_PAGE_NOT_FOUND;
    if (page == pages + 1) return 0;  // one past the last page
    if (pages == 1) return ERROR_DELETE_LAST_PAGE;

    // The link that leads to the page, and what it will hold instead.
    uint32_t linkPosition = HEADER_LINK;
    uint32_t oldLink = first->DirectoryOffset;
    if (page > 1) {
        result = pageLink(file, first, page - 1, &linkPosition, &oldLink, &ticket);
        if (result != SUCCESS) return result;
    }
    uint32_t skippedPosition;
    uint32_t newLink;
    result = pageLink(file, first, page, &skippedPosition, &newLink, &ticket);
    if (result != SUCCESS) return result;
    // The last page goes with a link of zero, even when its own link led back
    // into the chain.
    if (page == pages) newLink = 0;

    chainWriting(file, &ticket, CHAIN_PAGE_UNLINKED, uint32_t(page));
    FileWriter writer = {file, first->ByteOrder, 0};
    result = replaceLink(&writer, linkPosition, newLink, oldLink);
    if (result == SUCCESS) chainWritten(file, &ticket);
    return result;
}

}  // namespace

int32_t unlinkLastPage(int32_t file, FileHeader* header, int32_t* pages, ChainTicket* ticket) {
    const FileHeader first = *header;
    uint32_t entryPosition;
    int32_t reached;
    // Counting is a walk towards the largest page number.
    int32_t result = walkTo(file, &first, -1, header, &entryPosition, &reached, ticket);
    *pages = reached;
    if (result != SUCCESS) return result;
    if (reached > 1) {
        result = walkTo(file, &first, reached - 1, header, &entryPosition, &reached, ticket);
        if (result != SUCCESS) return result;
    }
    return seekFileTo(file, entryPosition);
}

extern "C" FLT_API int32_t fltDeletePage(DeletePageRequest* request) {
    if (!request || !request->FileName) return ERROR_NO_FILE_NAME;
    const int32_t file =
        // Under the file's lock: a save or deletion elsewhere waits for it.
        kernelOpenFile(request->FileName, KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_LOCK,
                       KERNEL_S_IWRITE);
    if (file < 0) return ERROR_FILE_OPEN;
    FileHeader header;
    int32_t result = readHeader(file, &header);
    if (result == SUCCESS)
        result = deletePage(file, &header, request->PageNumber);
    else
        result = ERROR_FILE_FORMAT;
    kernelCloseFile(file);
    return result;
}
