// configuration.cpp - product.xml and core.xml in the working directory.
// Main thread, during start-up. A document that cannot be read or built
// for lack of memory is logged and skipped (TinyXML and the standard
// library report it by throwing std::bad_alloc, caught here).
#include "dvrcore.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

namespace {

// Reads and parses a whole file, as TiXmlDocument::LoadFile does (line ends
// made "\n"). TinyXML steps over a UTF-8 sequence by the length its lead
// byte announces, so a lead byte among the last bytes of a file would make
// it read past the end of its buffer; the NUL padding keeps that inside.
bool LoadDocument(TiXmlDocument &document, const char *path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string text;
    text.reserve(raw.size() + 8);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            text += raw[i];
        } else {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        }
    }
    text.append(8, '\0');
    document.Parse(text.c_str());
    return !document.Error();
}

}  // namespace

void dvrcore::ReadQueueLimit(const char *text) {
    // A whole number of MiB, digits only; anything else keeps the default.
    char *end = nullptr;
    errno = 0;
    const unsigned long mebibytes = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != 0 || errno != 0 || mebibytes > kMaxQueueLimitMiB) {
        LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50,
                   "core.xml: QueueLimit \"%.40s\" is not a whole number of MiB from 0 to %u: the limit stays "
                   "%u MiB",
                   text, kMaxQueueLimitMiB, static_cast<unsigned>(queueLimit >> 20));
        return;
    }
    queueLimit = static_cast<uint64_t>(mebibytes) << 20;
    queueLimitSet = true;
}

void dvrcore::ReadConfiguration() {
    // A document that cannot be read for lack of memory leaves the defaults.
    try {
        TiXmlDocument document;
        if (LoadDocument(document, "product.xml")) {
            if (TiXmlElement *root = document.RootElement()) {
                if (TiXmlElement *product = TiXmlHandle(root).FirstChild("Product").ToElement()) {
                    if (const char *family = product->Attribute("Family")) productFamily = family;
                    if (const char *version = product->Attribute("Version")) productVersion = version;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        NoteDocumentSkipped("product.xml");
    }
    try {
        TiXmlDocument document;
        if (LoadDocument(document, "core.xml")) {
            if (TiXmlElement *root = document.RootElement()) {
                if (TiXmlElement *memory = TiXmlHandle(root).FirstChild("Memory").ToElement()) {
                    int throttling = 0;
                    if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS)
                        throttlingEnabled = throttling != 0;
                    if (const char *limit = memory->Attribute("QueueLimit")) ReadQueueLimit(limit);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        NoteDocumentSkipped("core.xml");
    }
}

void dvrcore::WriteCoreDocument() {
    // Each node is linked into the document as soon as it is made, so that
    // the document frees everything when memory runs out halfway.
    try {
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        TiXmlElement *root = document.LinkEndChild(new TiXmlElement("Oxlet"))->ToElement();
        root->SetAttribute("Delta", 0);
        TiXmlElement *memory = root->LinkEndChild(new TiXmlElement("Memory"))->ToElement();
        memory->SetAttribute("ID", static_cast<int>(static_cast<int32_t>(DVR_SOURCE_CORE)));
        memory->SetAttribute("Throttling", throttlingEnabled ? 1 : 0);
        // Written back only when it was given, so that the file of a core
        // left at the default stays as it always was.
        if (queueLimitSet) memory->SetAttribute("QueueLimit", static_cast<int>(queueLimit >> 20));
        document.SaveFile("core.xml");

        TiXmlElement *product = root->LinkEndChild(new TiXmlElement("Product"))->ToElement();
        product->SetAttribute("Family", productFamily.c_str());
        product->SetAttribute("Version", productVersion.c_str());
        SendDocument(document, DVR_CLASS_CONFIG);
    } catch (const std::bad_alloc &) {
        NoteDocumentSkipped("core.xml");
    }
}
