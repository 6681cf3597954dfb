// config_fuzz.cpp - product.xml and core.xml from arbitrary bytes.
//
// The input is split into the two files, written into a private working
// directory; a fresh core reads them, then writes core.xml and queues the
// core document. The harness reads the same files with TinyXML and the
// selection rules written out here, and checks the core's values, the
// written file and the queued document.
//
// Input: byte 0 says which files exist (bit 0 product.xml, bit 1 core.xml);
// bytes 1-2 (little-endian) are the length of product.xml, modulo what is
// left; the rest is core.xml.
#include "dvrcore.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
}

void WriteFile(const char *name, const uint8_t *data, size_t size) {
    FILE *file = std::fopen(name, "wb");
    if (!file) Fail("cannot write a file in the working directory");
    if (size && std::fwrite(data, 1, size, file) != size) Fail("short write");
    std::fclose(file);
}

// The reference reading: the file's bytes with line ends made "\n", parsed
// from a buffer with room to spare after the end. (TinyXML's own LoadFile
// reads past the end of its buffer when the file ends inside a UTF-8
// sequence; the core must not, and ASan watches it.)
bool LoadReference(TiXmlDocument &document, const char *name) {
    FILE *file = std::fopen(name, "rb");
    if (!file) return false;
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\r') {
            const int next = std::fgetc(file);
            if (next != '\n' && next != EOF) std::ungetc(next, file);
            c = '\n';
        }
        text += static_cast<char>(c);
    }
    std::fclose(file);
    text.append(16, '\0');
    document.Parse(text.c_str());
    return !document.Error();
}

// Text TinyXML writes and reads back unchanged.
bool Plain(const std::string &text) {
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

struct Expected {
    std::string family = "Vantrixon";
    std::string version = CoreVersion();
    bool throttling = true;
};

Expected Reference() {
    Expected expected;
    TiXmlDocument product;
    if (LoadReference(product, "product.xml") && product.RootElement()) {
        for (TiXmlNode *n = product.RootElement()->FirstChild(); n; n = n->NextSibling()) {
            if (n->ValueStr() != "Product") continue;
            if (TiXmlElement *e = n->ToElement()) {
                if (const char *family = e->Attribute("Family")) expected.family = family;
                if (const char *version = e->Attribute("Version")) expected.version = version;
            }
            break;  // only the first child of that name counts
        }
    }
    TiXmlDocument core;
    if (LoadReference(core, "core.xml") && core.RootElement()) {
        for (TiXmlNode *n = core.RootElement()->FirstChild(); n; n = n->NextSibling()) {
            if (n->ValueStr() != "Memory") continue;
            int value = 0;
            if (TiXmlElement *e = n->ToElement())
                if (e->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS) expected.throttling = value != 0;
            break;
        }
    }
    return expected;
}

}  // namespace

struct CoreTestAccess {
    static void Read(dvrcore &core) {
        core.productVersion = CoreVersion();  // as Start sets it before reading
        core.ReadConfiguration();
    }
    static void Write(dvrcore &core) { core.WriteCoreDocument(); }
    static const std::string &Family(dvrcore &core) { return core.productFamily; }
    static const std::string &Version(dvrcore &core) { return core.productVersion; }
    static bool Throttling(dvrcore &core) { return core.throttlingEnabled; }
    // The one queued event besides the core's log lines (a setting it
    // cannot read is named in one), which must be the core document; the
    // queue is emptied.
    static std::string TakeDocument(dvrcore &core) {
        std::string text;
        int documents = 0;
        for (int taken = 0; EventBlock *block = core.eventQueue.Pop(); ++taken) {
            if (taken > 16) Fail("more than the core document and a few log lines queued");
            const QueuedRecord event = block->record;
            if (event.eventClass == DVR_CLASS_LOG && event.sourceId == DVR_SOURCE_CORE) {
                FreeEventBlock(block);
                continue;
            }
            if (event.eventClass != DVR_CLASS_CONFIG || event.eventType != DVR_TYPE_DOCUMENT ||
                event.sourceId != DVR_SOURCE_CORE)
                Fail("core document event header");
            text.assign(static_cast<const char *>(event.payload), event.payloadLength);
            FreeEventBlock(block);
            ++documents;
        }
        if (documents == 0) Fail("no core document queued");
        if (documents > 1) Fail("more than the core document queued");
        return text;
    }
};

char workDirectory[] = "/tmp/dvrcore-config-fuzz.XXXXXX";

void RemoveWorkDirectory() {
    std::remove("product.xml");
    std::remove("core.xml");
    if (chdir("/") == 0) rmdir(workDirectory);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(workDirectory) || chdir(workDirectory) != 0) Fail("cannot make a working directory");
    std::atexit(RemoveWorkDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t present = data[0];
    const size_t rest = size - 3;
    const size_t productLength = (size_t(data[1]) | size_t(data[2]) << 8) % (rest + 1);
    std::remove("product.xml");
    std::remove("core.xml");
    if (present & 1) WriteFile("product.xml", data + 3, productLength);
    if (present & 2) WriteFile("core.xml", data + 3 + productLength, rest - productLength);

    const Expected expected = Reference();
    std::unique_ptr<dvrcore> core(new dvrcore("/nonexistent/dvrcore"));
    CoreTestAccess::Read(*core);
    if (CoreTestAccess::Family(*core) != expected.family) Fail("product family");
    if (CoreTestAccess::Version(*core) != expected.version) Fail("product version");
    if (CoreTestAccess::Throttling(*core) != expected.throttling) Fail("throttling switch");

    CoreTestAccess::Write(*core);

    // The written file: declaration, Oxlet Delta 0, Memory ID and Throttling, nothing else.
    TiXmlDocument written;
    if (!written.LoadFile("core.xml")) Fail("written core.xml does not parse");
    TiXmlElement *root = written.RootElement();
    if (!root || root->ValueStr() != "Oxlet" || !root->Attribute("Delta") || std::string(root->Attribute("Delta")) != "0")
        Fail("written core.xml root");
    TiXmlElement *memory = root->FirstChildElement();
    if (!memory || memory->ValueStr() != "Memory" || memory->NextSiblingElement()) Fail("written core.xml children");
    const char *id = memory->Attribute("ID");
    const char *throttling = memory->Attribute("Throttling");
    if (!id || std::string(id) != "-2147483648") Fail("written Memory ID");
    if (!throttling || std::string(throttling) != (expected.throttling ? "1" : "0")) Fail("written Throttling");

    // The core document: the same, plus Product with the values in force.
    const std::string text = CoreTestAccess::TakeDocument(*core);
    TiXmlDocument document;
    document.Parse(text.c_str());
    if (Plain(expected.family) && Plain(expected.version)) {
        if (document.Error()) Fail("core document does not parse");
        TiXmlElement *docRoot = document.RootElement();
        TiXmlElement *first = docRoot ? docRoot->FirstChildElement() : nullptr;
        TiXmlElement *product = first ? first->NextSiblingElement() : nullptr;
        if (!first || first->ValueStr() != "Memory" || !product || product->ValueStr() != "Product")
            Fail("core document children");
        const char *family = product->Attribute("Family");
        const char *version = product->Attribute("Version");
        if (!family || family != expected.family || !version || version != expected.version)
            Fail("core document product identity");
    }

    // Reading the written file back gives the same switch.
    core.reset();
    std::unique_ptr<dvrcore> again(new dvrcore("/nonexistent/dvrcore"));
    CoreTestAccess::Read(*again);
    if (CoreTestAccess::Throttling(*again) != expected.throttling) Fail("throttling after the round trip");
    return 0;
}
