// modules.cpp - the open step, plugins.xml, and document events. A
// document that cannot be built for lack of memory (TinyXML and the
// standard library throw std::bad_alloc, caught here) is logged and skipped.
#include "dvrcore.h"

#include <boost/filesystem/path.hpp>
#include <tinyxml.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// An element TinyXML could not add: as when its allocation throws.
TiXmlElement *Added(TiXmlNode *node) {
    TiXmlElement *element = node ? node->ToElement() : nullptr;
    if (!element) throw std::bad_alloc();
    return element;
}

}  // namespace

// Appends <Module ID Name Version> to `parent`; returns the appended element.
// Throws std::bad_alloc without memory (the caller's document frees what
// was added).
TiXmlElement *AddModuleElement(TiXmlElement *parent, int id, const std::string &name, const std::string &version) {
    TiXmlElement *element = Added(parent->LinkEndChild(new TiXmlElement("Module")));
    element->SetAttribute("ID", id);
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("Version", version.c_str());
    return element;
}

// Appends <Plugin ID Filename Opened=1 OpenCode> to `parent`; as above.
TiXmlElement *AddPluginElement(TiXmlElement *parent, int id, const std::string &fileName, int openCode) {
    TiXmlElement *element = Added(parent->LinkEndChild(new TiXmlElement("Plugin")));
    element->SetAttribute("ID", id);
    element->SetAttribute("Filename", fileName.c_str());
    element->SetAttribute("Opened", 1);
    element->SetAttribute("OpenCode", openCode);
    return element;
}

void dvrcore::NoteDocumentSkipped(const char *document) {
    LogMessage(DVR_SOURCE_CORE, FlatPluginEvent, 50, "no memory to build %s: skipped", document);
}

void dvrcore::SendDocument(const TiXmlDocument &document, uint32_t code) {
    std::string text;
    try {
        text << document;
    } catch (const std::bad_alloc &) {
        NoteDocumentSkipped(code == DVR_CLASS_MEMORY_STATUS ? "the memory status document" : "a configuration document");
        return;
    }
    _EventParmsIn event;
    std::memset(&event, 0, sizeof event);
    event.size = sizeof(_EventParmsIn);
    event.version = DVR_RECORD_VERSION;
    event.payloadLength = static_cast<uint32_t>(text.size());
    event.payload = &text[0];
    event.sourceId = DVR_SOURCE_CORE;
    event.eventClass = code;
    event.eventType = DVR_TYPE_DOCUMENT;
    _EventParmsOut out{};
    out.size = sizeof(_EventParmsOut);
    out.version = DVR_RECORD_VERSION;
    PluginEvent(&event, &out);
}

void dvrcore::PublishModules() {
    for (PLUGININFO &plugin : pluginList) {
        if (!plugin.Open) continue;
        _OpenParmsIn in{};
        in.size = sizeof(_OpenParmsIn);
        in.version = DVR_RECORD_VERSION;
        _OpenParmsOut out{};
        out.size = sizeof(_OpenParmsOut);
        out.version = DVR_RECORD_VERSION;
        plugin.openCode = plugin.Open(&in, &out);
    }

    // Each node is linked into the document as soon as it is made, so that
    // the document frees everything when memory runs out halfway.
    try {
        std::string fileName, version;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            fileName = parentFileName;
            version = parentVersion;
        }

        const int coreId = static_cast<int32_t>(DVR_SOURCE_CORE);
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        TiXmlElement *root = Added(document.LinkEndChild(new TiXmlElement("Oxlet")));
        root->SetAttribute("Delta", 0);
        TiXmlElement *modules = Added(root->LinkEndChild(new TiXmlElement("Modules")));
        TiXmlElement *core = AddModuleElement(modules, coreId, "Core", productVersion);
        AddPluginElement(core, coreId, boost::filesystem::path(executablePath).filename().string(), 0);
        for (const PLUGININFO &plugin : pluginList)
            AddPluginElement(core, static_cast<int32_t>(plugin.loadInfo.pluginId), plugin.fileName, plugin.openCode);
        if (!version.empty()) {
            TiXmlElement *library = Added(core->LinkEndChild(new TiXmlElement("Library")));
            library->SetAttribute("Name", "vantrixd");
            library->SetAttribute("Filename", fileName.c_str());
            library->SetAttribute("Version", version.c_str());
        }
        int n = 1;
        for (const auto &failed : failedPlugins) {
            AddModuleElement(modules, n, failed.first, failed.second);
            AddPluginElement(core, n, failed.first, 79);
            ++n;
        }
        document.SaveFile("plugins.xml");
        SendDocument(document, DVR_CLASS_CONFIG);
    } catch (const std::bad_alloc &) {
        NoteDocumentSkipped("plugins.xml");
    }
}
