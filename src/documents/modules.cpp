// modules.cpp - the open step, plugins.xml, and document events.
#include "dvrcore.h"

#include <boost/filesystem/path.hpp>
#include <tinyxml.h>

#include <cstring>

// Appends <Module ID Name Version> to `parent`; returns the appended element.
TiXmlElement *AddModuleElement(TiXmlElement *parent, int id, const std::string &name, const std::string &version) {
    TiXmlElement element("Module");
    element.SetAttribute("ID", id);
    element.SetAttribute("Name", name.c_str());
    element.SetAttribute("Version", version.c_str());
    // InsertEndChild stores a copy of the local element, so the returned pointer is the one to the
    // node in the tree, which the tree owns.
    return parent->InsertEndChild(element)->ToElement();
}

// Appends <Plugin ID Filename Opened=1 OpenCode> to `parent`.
TiXmlElement *AddPluginElement(TiXmlElement *parent, int id, const std::string &fileName, int openCode) {
    TiXmlElement element("Plugin");
    element.SetAttribute("ID", id);
    element.SetAttribute("Filename", fileName.c_str());
    element.SetAttribute("Opened", 1);
    element.SetAttribute("OpenCode", openCode);
    return parent->InsertEndChild(element)->ToElement();
}

// Serialises the document and raises it as an event from the core. PluginEvent copies the payload
// into its own block before it returns, so the local string may go then. The result in `out` is
// not looked at: a document refused after a stop request is dropped silently.
void dvrcore::SendDocument(const TiXmlDocument &document, uint32_t code) {
    std::string text;
    text << document;
    _EventParmsIn event;
    // Zeroing leaves requestId at 0, which keeps the event out of the reply gate in PluginEvent.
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

// Opens the plugins before building the document, because each Open result is written out as that
// plugin's OpenCode.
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

    std::string fileName, version;
    {
        // Copy and let go: SendDocument below reaches PluginEvent, which may lock this same
        // non-recursive mutex to wake a sleeper.
        std::lock_guard<std::mutex> lock(queueMutex);
        fileName = parentFileName;
        version = parentVersion;
    }

    // IDs are written as signed numbers, so one with the top bit set appears negative: 0x80000001
    // would read -2147483647.
    const int coreId = static_cast<int32_t>(DVR_SOURCE_CORE);
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement *root = new TiXmlElement("Oxlet");
    root->SetAttribute("Delta", 0);
    // LinkEndChild takes ownership of the heap node without copying, so `root` stays usable while
    // `document` lives.
    document.LinkEndChild(root);
    TiXmlElement *modules = root->InsertEndChild(TiXmlElement("Modules"))->ToElement();
    TiXmlElement *core = AddModuleElement(modules, coreId, "Core", productVersion);
    AddPluginElement(core, coreId, boost::filesystem::path(executablePath).filename().string(), 0);
    for (const PLUGININFO &plugin : pluginList)
        AddPluginElement(core, static_cast<int32_t>(plugin.loadInfo.pluginId), plugin.fileName, plugin.openCode);
    if (!version.empty()) {
        TiXmlElement library("Library");
        library.SetAttribute("Name", "vantrixd");
        library.SetAttribute("Filename", fileName.c_str());
        library.SetAttribute("Version", version.c_str());
        core->InsertEndChild(library);
    }
    // Failed plugins are numbered from 1 in list order; a module and its plugin entry share the
    // number, so two failures give 1 and 2.
    int n = 1;
    for (const auto &failed : failedPlugins) {
        AddModuleElement(modules, n, failed.first, failed.second);
        AddPluginElement(core, n, failed.first, 79);
        ++n;
    }
    document.SaveFile("plugins.xml");
    SendDocument(document, DVR_CLASS_CONFIG);
}
