// Running peer programs and reading what they produce. Programs are started with
// posix_spawn (no shell), their output collected through pipes.
#include "peer_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// POSIX leaves this declaration to the program. It is handed to each child, which so inherits the
// tests' environment.
extern char** environ;

namespace peer {

std::string toolPath(const std::string& name) {
    // Every peer is a Debian package's program in /usr/bin: ImageMagick is called
    // by its full path, never through a plain "convert" on the search path.
    std::string path = "/usr/bin/" + name;
    // An empty string means absent or not executable; haveTools, missingPeer and runTool all test
    // for it.
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Stops at the first name that is absent and stores it if `missing` is not null. When all are
// there, `missing` is left untouched.
bool haveTools(const std::vector<std::string>& names, std::string* missing) {
    for (const std::string& name : names) {
        if (toolPath(name).empty()) {
            if (missing) *missing = name;
            return false;
        }
    }
    return true;
}

bool havePillow() {
    // A function-local static is set once, so Python is started for this question at most once per
    // test process. Importing the module shows that this interpreter can really load it.
    static const int known = [] {
        if (toolPath("python3").empty()) return 0;
        return run({"/usr/bin/python3", "-c", "import PIL.Image"}).ok() ? 1 : 0;
    }();
    return known == 1;
}

// Returns a message about the first absent peer, or an empty string when all are there. "pillow"
// is a Python module and not a program, so it is tried by import instead of by path.
std::string missingPeer(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name == "pillow") {
            if (!havePillow()) return "Pillow is not installed";
        } else if (toolPath(name).empty()) {
            return name + " is not installed";
        }
    }
    return std::string();
}

bool peersRequired() {
    const char* value = std::getenv("TIFFILTER_REQUIRE_PEERS");
    // Unset, empty and "0" all mean no; any other text means yes.
    return value && *value && std::string(value) != "0";
}

// False tells the caller to leave the comparison out. When peers are required, the absence is also
// recorded as a test failure, so it cannot pass unnoticed.
bool usable(const std::vector<std::string>& names) {
    const std::string missing = missingPeer(names);
    if (missing.empty()) return true;
    if (peersRequired()) ADD_FAILURE() << missing << " (TIFFILTER_REQUIRE_PEERS is set)";
    return false;
}

// Runs a program to its end and collects its output and exit status. argv[0] must be a path,
// because posix_spawn does not search PATH. Status is set only when the child exits by itself; if
// it cannot start or is killed by a signal, Status keeps its initial value.
RunResult run(const std::vector<std::string>& argv) {
    RunResult result;
    if (argv.empty()) return result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return result;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added. Input comes from /dev/null,
    // so a program that reads it meets the end at once instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<char*> args;
    // posix_spawn wants non-const pointers but does not change the strings. They point into
    // `argv`, so nothing is copied, and the list must close with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write ends: a pipe reports its end only when no writer is
    // left, and the loop below would otherwise wait forever.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.Err = "cannot start " + argv[0];
        return result;
    }
    // Both pipes are watched together. Reading one to its end first could lock up, as a child that
    // fills the other pipe blocks until somebody empties it.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed write end can show up as POLLHUP without POLLIN, so that counts as ready
            // too; read then delivers what is left or reports the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe can keep its slot while
                // the other one goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Waits only after both pipes are drained, since a child blocked on a full pipe would never
    // exit. It also reaps the child, so no zombie is left.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.Status = WEXITSTATUS(status);
    return result;
}

RunResult runTool(const std::string& name, std::vector<std::string> args) {
    std::string path = toolPath(name);
    if (path.empty()) {
        RunResult missing;
        missing.Err = name + " is not installed";
        return missing;
    }
    // `args` is a copy of the caller's list, so the program's path can be put in front of it.
    args.insert(args.begin(), path);
    return run(args);
}

RunResult runPython(const std::string& script, const std::vector<std::string>& args) {
    // With -c, Python sets sys.argv[0] to "-c", and the given arguments start at sys.argv[1],
    // where the decoding script looks for them.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

namespace {

// Decodes each job (path, page, want, orient, output file) and writes to the
// output file a line "W H C MODE" followed by W*H*C little-endian int32 values,
// or a line "ERROR text".
const char* const PILLOW_DECODE = R"PY(
import sys, struct
from PIL import Image
args = sys.argv[1:]
for i in range(0, len(args), 5):
    path, page, want, orient, out = args[i:i + 5]
    try:
        im = Image.open(path)
        im.seek(int(page) - 1)
        im.load()
        mode = im.mode
        # The turn the page's Orientation tag asks for (TIFF 6.0 / EXIF meaning).
        # Newer Pillow turns TIFF pages itself while loading them; older ones
        # hand them over as stored.
        turns = {2: Image.FLIP_LEFT_RIGHT, 3: Image.ROTATE_180, 4: Image.FLIP_TOP_BOTTOM,
                 5: Image.TRANSPOSE, 6: Image.ROTATE_270, 7: Image.TRANSVERSE,
                 8: Image.ROTATE_90}
        undo = {Image.ROTATE_270: Image.ROTATE_90, Image.ROTATE_90: Image.ROTATE_270}
        turn = turns.get(im.tag_v2.get(274, 1)) if hasattr(im, 'tag_v2') else None
        turned = hasattr(im, '_tile_orientation')
        if turn is not None:
            if orient == '1' and not turned:
                im = im.transpose(turn)
            elif orient == '0' and turned:
                im = im.transpose(undo.get(turn, turn))
        if want == 'rgb':
            im = im.convert('RGB')
        elif want == 'rgba':
            im = im.convert('RGBA')
        bands = len(im.getbands())
        values = []
        for v in im.getdata():
            if isinstance(v, tuple):
                values.extend(int(x) for x in v)
            else:
                values.append(int(v))
        with open(out, 'wb') as f:
            f.write(('%d %d %d %s\n' % (im.size[0], im.size[1], bands, mode)).encode())
            f.write(struct.pack('<%di' % len(values), *values))
    except Exception as e:
        with open(out, 'wb') as f:
            f.write(('ERROR %s: %s\n' % (type(e).__name__, e)).encode())
)PY";

Pixels readPixelsFile(const std::string& path) {
    Pixels pixels;
    std::vector<uint8_t> bytes = readFile(path);
    // Only the first newline ends the header. The values after it are binary and may hold the same
    // byte.
    auto newline = std::find(bytes.begin(), bytes.end(), uint8_t('\n'));
    if (newline == bytes.end()) {
        // pillowDecode compares against this exact text to decide whether to add Python's error
        // output, so both places must change together.
        pixels.Error = "no output";
        return pixels;
    }
    std::string header(bytes.begin(), newline);
    if (header.rfind("ERROR", 0) == 0) {
        pixels.Error = header;
        return pixels;
    }
    std::istringstream in(header);
    in >> pixels.Width >> pixels.Height >> pixels.Channels >> pixels.Mode;
    size_t count = size_t(pixels.Width) * size_t(pixels.Height) * size_t(pixels.Channels);
    size_t offset = size_t(newline - bytes.begin()) + 1;
    // The header must parse and the rest must have exactly the promised size, or the loop below
    // could read past the end. For "2 1 3 RGB" that is 6 values, so 24 bytes.
    if (!in || bytes.size() - offset != count * 4) {
        pixels.Error = "malformed output: " + header;
        return pixels;
    }
    pixels.Values.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &bytes[offset + 4 * i];
        // Builds the number from single bytes, so the host's byte order does not matter. The
        // unsigned casts keep the shift by 24 from overflowing an int; FF FF FF FF comes out as
        // -1.
        pixels.Values[i] = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                   uint32_t(p[3]) << 24);
    }
    pixels.Ok = true;
    return pixels;
}

}  // namespace

// Decodes all jobs in one Python process, which saves starting an interpreter per image. Results
// keep the order of the jobs, and a job that fails carries its own error without spoiling the
// others.
std::vector<Pixels> pillowDecode(const std::vector<PillowJob>& jobs) {
    std::vector<Pixels> results(jobs.size());
    if (!havePillow()) {
        for (Pixels& p : results) p.Error = "Pillow is not installed";
        return results;
    }
    TempDir scratch;
    std::vector<std::string> args;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const char* want = jobs[i].Want == PillowWant::Rgb    ? "rgb"
                           : jobs[i].Want == PillowWant::Rgba ? "rgba"
                                                              : "values";
        // Five arguments per job, in the order in which the script unpacks them; it steps through
        // its list in fives, so a change here needs the same change there.
        args.push_back(jobs[i].Path);
        args.push_back(std::to_string(jobs[i].Page));
        args.push_back(want);
        args.push_back(jobs[i].Orient ? "1" : "0");
        args.push_back(scratch.path("out" + std::to_string(i)));
    }
    // The exit status is not consulted, because each job is judged by its own output file. If
    // Python dies halfway, finished jobs keep their pixels and the others get its error text.
    RunResult ran = runPython(PILLOW_DECODE, args);
    for (size_t i = 0; i < jobs.size(); ++i) {
        results[i] = readPixelsFile(scratch.path("out" + std::to_string(i)));
        if (!results[i].Ok && results[i].Error == "no output") results[i].Error += ": " + ran.Err;
    }
    return results;
}

Pixels pillowDecode(const std::string& path, PillowWant want, int32_t page, bool orient) {
    // One job always gives one result, so front() is valid even when Pillow is absent.
    return pillowDecode(std::vector<PillowJob>{{path, page, want, orient}}).front();
}

// Lets tiff2rgba do the decoding and uses Pillow only to read the uncompressed result. The output
// name is fixed, so calls that share a scratch folder overwrite each other's file.
Pixels tiff2rgbaDecode(const std::string& path, const std::string& scratch) {
    Pixels pixels;
    std::string out = scratch + "/tiff2rgba-out.tif";
    RunResult ran = runTool("tiff2rgba", {"-c", "none", path, out});
    if (!ran.ok()) {
        pixels.Error = "tiff2rgba failed: " + ran.Err;
        return pixels;
    }
    return pillowDecode(out, PillowWant::Values);
}

namespace {

// Names must match in full: by prefix, "CCITT RLE/W" would be taken for "CCITT RLE" and give 2
// instead of 32771. For a scheme without a name, atoi stops after the leading number, so "50000
// (0xc350)" gives 50000.
int32_t compressionCode(const std::string& name) {
    static const struct {
        const char* Name;
        int32_t Code;
    } names[] = {
        {"None", 1},        {"CCITT RLE", 2},      {"CCITT Group 3", 3},  {"CCITT Group 4", 4},
        {"LZW", 5},         {"Old-style JPEG", 6}, {"JPEG", 7},           {"AdobeDeflate", 8},
        {"Deflate", 32946}, {"PackBits", 32773},   {"CCITT RLE/W", 32771}};
    for (const auto& n : names)
        if (name == n.Name) return n.Code;
    // Unknown names are printed as "%u (0x%x)".
    return std::atoi(name.c_str());
}

int32_t photometricCode(const std::string& name) {
    static const struct {
        const char* Prefix;
        int32_t Code;
    } names[] = {{"min-is-white", 0},  {"min-is-black", 1},      {"RGB color", 2},
                 {"palette color", 3}, {"transparency mask", 4}, {"separated", 5},
                 {"YCbCr", 6},         {"CIE L*a*b*", 8}};
    // Compares only the beginning, because more text may follow the name: "palette color (RGB from
    // colormap)" gives 3.
    for (const auto& n : names)
        if (name.rfind(n.Prefix, 0) == 0) return n.Code;
    return std::atoi(name.c_str());
}

// Returns the rest of the line after `key`, without leading spaces. The key may stand anywhere in
// the line, and an empty result means that it is absent or has nothing after it.
std::string valueAfter(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    std::string value = line.substr(at + key.size());
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    return value;
}

}  // namespace

// Goes through tiffinfo's text line by line, and each directory heading opens a new page that the
// following lines fill in. A field whose line does not appear keeps its initial value.
std::vector<TiffInfoPage> parseTiffInfo(const std::string& text) {
    std::vector<TiffInfoPage> pages;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TIFF Directory at offset", 0) == 0) {
            pages.emplace_back();
            continue;
        }
        // Text ahead of the first directory heading belongs to no page.
        if (pages.empty()) continue;
        TiffInfoPage& page = pages.back();
        std::string value;
        // Each branch assigns `value` inside its condition, so the first key found in the line
        // decides how it is read.
        if (!(value = valueAfter(line, "Image Width:")).empty()) {
            page.Width = std::atoi(value.c_str());
            // Width and length share a line, as in "Image Width: 8 Image Length: 4". atoi stops at
            // the space after 8, and a second search finds the 4.
            std::string length = valueAfter(line, "Image Length:");
            if (!length.empty()) page.Height = std::atoi(length.c_str());
        } else if (!(value = valueAfter(line, "Tile Width:")).empty()) {
            page.TileWidth = std::atoi(value.c_str());
            std::string length = valueAfter(line, "Tile Length:");
            if (!length.empty()) page.TileLength = std::atoi(length.c_str());
        } else if (!(value = valueAfter(line, "Bits/Sample:")).empty()) {
            page.BitsPerSample = std::atoi(value.c_str());
        } else if (!(value = valueAfter(line, "Samples/Pixel:")).empty()) {
            page.SamplesPerPixel = std::atoi(value.c_str());
        } else if (!(value = valueAfter(line, "Compression Scheme:")).empty()) {
            page.Compression = compressionCode(value);
        } else if (!(value = valueAfter(line, "Photometric Interpretation:")).empty()) {
            page.Photometric = photometricCode(value);
        } else if (!(value = valueAfter(line, "Planar Configuration:")).empty()) {
            page.Planar = value.rfind("separate", 0) == 0 ? 2 : 1;
        } else if (!(value = valueAfter(line, "Extra Samples:")).empty()) {
            // "unassoc-alpha" contains "assoc-alpha", so the outer search below finds both kinds
            // and the inner one separates them: 2 for unassociated alpha, 1 for associated.
            page.ExtraSamples = std::atoi(value.c_str());
            // "1<assoc-alpha>": the count, then the kinds.
            if (value.find("assoc-alpha") != std::string::npos)
                page.ExtraSampleType = value.find("unassoc-alpha") != std::string::npos ? 2 : 1;
        } else if (!(value = valueAfter(line, "Orientation:")).empty()) {
            // Listed in the order of the Orientation tag's values 1 to 8, so the index plus 1 is
            // the value: "row 0 rhs, col 0 top" is at index 5 and gives 6. Reordering the list
            // would break that.
            static const char* const orientations[] = {
                "row 0 top, col 0 lhs",    "row 0 top, col 0 rhs",   "row 0 bottom, col 0 rhs",
                "row 0 bottom, col 0 lhs", "row 0 lhs, col 0 top",   "row 0 rhs, col 0 top",
                "row 0 rhs, col 0 bottom", "row 0 lhs, col 0 bottom"};
            for (int i = 0; i < 8; ++i)
                if (value.rfind(orientations[i], 0) == 0) page.Orientation = i + 1;
        } else if (!(value = valueAfter(line, "Sample Format:")).empty()) {
            // "unsigned integer" does not begin with "signed", so it falls through to 1 together
            // with any other text.
            page.SampleFormat = value.rfind("signed", 0) == 0 ? 2
                                : value.rfind("IEEE", 0) == 0 ? 3
                                                              : 1;
        } else if (!(value = valueAfter(line, "Group 3 Options:")).empty()) {
            page.Group3TwoD = value.find("2-d") != std::string::npos;
        } else if (line.find("Color Map:") != std::string::npos) {
            page.HasColorMap = true;
        }
    }
    return pages;
}

// Returns an empty list when tiffinfo fails, so callers should check for pages before using the
// first one.
std::vector<TiffInfoPage> tiffInfo(const std::string& path) {
    RunResult ran = runTool("tiffinfo", {path});
    if (!ran.ok()) return {};
    std::vector<TiffInfoPage> pages = parseTiffInfo(ran.Out);
    std::vector<uint8_t> bytes = readFile(path);
    // The byte order is taken from the file's first two bytes, not from tiffinfo's text. It holds
    // for the whole file, so each page gets the same answer.
    bool big = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'M';
    for (TiffInfoPage& page : pages) page.BigEndian = big;
    return pages;
}

}  // namespace peer
