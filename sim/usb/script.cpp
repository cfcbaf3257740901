// The world's start-up description: a small text file of statements (see usbworld.h), so
// the real tool can be run under Wine with simulated devices plugged.
#include "world.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace usbsim {

namespace {

// Replaces the content of out with the whole file, read as binary, so a '\r' before a line end is
// kept. A file that can't be opened leaves out as it was; a read error returns false with the
// bytes read so far.
bool read_file(const std::string& path, std::vector<uint8_t>* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// True means done or blank; an unknown word or a malformed argument gives false.
bool statement(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return true;
    if (word == "burner") {
        std::string path;
        // Takes the rest of the line, so the path may hold spaces.
        std::getline(in >> std::ws, path);
        std::vector<uint8_t> image;
        if (path.empty() || !read_file(path, &image)) return false;
        kw_set_burner_image(image.data(), (uint32_t)image.size());
        return true;
    }
    if (word == "control") {
        std::string dir;
        std::getline(in >> std::ws, dir);
        return start_control_folder(dir);
    }
    if (word == "helper") {
        std::string text;
        std::getline(in >> std::ws, text);
        kw_set_helper_version(text.c_str());
        return true;
    }
    if (word == "link") {
        std::string kind;
        if (!(in >> kind)) return false;
        if (kind == "instant") return kw_set_link(nullptr, 0, 0) == KW_OK;
        if (kind == "full")
            return kw_set_link(nullptr, KW_FULL_SPEED_RATE, KW_FULL_SPEED_LATENCY_US) == KW_OK;
        if (kind == "high")
            return kw_set_link(nullptr, KW_HIGH_SPEED_RATE, KW_HIGH_SPEED_LATENCY_US) == KW_OK;
        char* end;
        // Base 0 accepts decimal, 0x and leading-zero octal numbers, and the test of *end rejects
        // trailing text: "1000000 125" is taken, "1000k 125" fails.
        unsigned long rate = strtoul(kind.c_str(), &end, 0);
        unsigned long latency = 0;
        if (*end || !(in >> latency)) return false;
        return kw_set_link(nullptr, (uint32_t)rate, (uint32_t)latency) == KW_OK;
    }
    if (word == "plug") {
        int port;
        if (!(in >> port)) return false;
        KW_DEVICE_DESC desc = {};
        desc.port = port;
        desc.bus_number = 1;
        // desc keeps only a pointer into id, so id must outlive the loop, up to the kw_plug call.
        std::string id, opt;
        while (in >> opt) {
            size_t eq = opt.find('=');
            if (eq == std::string::npos) return false;
            std::string key = opt.substr(0, eq), value = opt.substr(eq + 1);
            char* end;
            unsigned long v = strtoul(value.c_str(), &end, 0);
            // The id is free text, so it skips the number check below.
            if (key == "id") {
                id = value;
                continue;
            }
            // For an empty value strtoul also stops at the terminator, hence the separate test.
            if (*end || value.empty()) return false;
            if (key == "bus")
                desc.bus_number = (int)v;
            else if (key == "driver")
                desc.driver_id = (int)v;
            else if (key == "interfaces")
                desc.interface_mask = (uint32_t)v;
            else
                return false;
        }
        if (!id.empty()) desc.device_id = id.c_str();
        return kw_plug(&desc) == KW_OK;
    }
    return false;
}

}  // namespace

// Returns 0, or the 1-based number of the first statement that failed; those before it stay in
// effect and later ones are not run. Blank pieces count too: "link full;;bogus" with ';' gives 3.
int load_script_text(const std::string& text, char separator)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line, separator)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        // Statements that take the rest of the line would otherwise keep a '\r' or blanks at the
        // end of a path.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!statement(line)) return number;
    }
    return 0;
}

// Returns -1 when the file can't be read, which can't be confused with a statement's number.
int load_script_file(const char* path)
{
    std::vector<uint8_t> bytes;
    if (!read_file(path, &bytes)) return -1;
    return load_script_text(std::string(bytes.begin(), bytes.end()), '\n');
}

int load_startup(const char* value)
{
    // A file's name, or the statements themselves separated by ';'.
    DWORD attr = GetFileAttributesA(value);
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return load_script_file(value);
    return load_script_text(value, ';');
}

}  // namespace usbsim
