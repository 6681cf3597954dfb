// plugins_document.cpp - see plugins_document.h. The layout is the one
// src/documents/modules.cpp writes:
//   <Oxlet Delta="0"><Modules>
//     <Module ID="-2147483648" Name="Core" Version="...">
//       <Plugin ID="-2147483648" Filename="dvrcore" Opened="1" OpenCode="0" />
//       <Plugin ID="393216" Filename="rx.so" Opened="1" OpenCode="0" />   (one per loaded plugin)
//       <Library Name="vantrixd" Filename="..." Version="..." />          (when identified)
//       <Plugin ID="1" Filename="bad.so" Opened="1" OpenCode="79" />      (one per failed plugin)
//     </Module>
//     <Module ID="1" Name="bad.so" Version="reason" />                   (one per failed plugin)
//   </Modules></Oxlet>
// Identifiers are signed decimal.
#include "plugins_document.h"

#include <tinyxml.h>

#include <cstdio>
#include <set>
#include <utility>

namespace parentsim {

bool ParsePluginsDocument(const std::string& text, std::vector<LoadedPlugin>* plugins, std::string* error) {
  // TinyXML steps over a UTF-8 sequence by the length its lead byte
  // announces; the NUL padding keeps a lead byte at the very end inside.
  std::string padded = text;
  padded.append(8, '\0');
  TiXmlDocument document;
  document.Parse(padded.c_str());
  if (document.Error()) {
    *error = std::string("not well-formed XML: ") + document.ErrorDesc();
    return false;
  }
  const TiXmlElement* modules = TiXmlHandle(document.RootElement()).FirstChild("Modules").ToElement();
  const TiXmlElement* core = modules ? modules->FirstChildElement("Module") : nullptr;
  if (!core || !core->FirstChildElement("Plugin")) {
    *error = "no Modules/Module/Plugin elements";
    return false;
  }
  // A failed plugin's Plugin element has the ID and file name of its Module.
  std::set<std::pair<int, std::string>> failed;
  for (const TiXmlElement* m = core->NextSiblingElement("Module"); m; m = m->NextSiblingElement("Module")) {
    int id = 0;
    const char* name = m->Attribute("Name");
    if (name && m->QueryIntAttribute("ID", &id) == TIXML_SUCCESS) failed.insert({id, name});
  }
  std::vector<LoadedPlugin> found;
  const TiXmlElement* first = core->FirstChildElement("Plugin");
  for (const TiXmlElement* p = first->NextSiblingElement("Plugin"); p; p = p->NextSiblingElement("Plugin")) {
    int id = 0;
    const char* fileName = p->Attribute("Filename");
    if (p->QueryIntAttribute("ID", &id) != TIXML_SUCCESS || !fileName) {
      *error = "a Plugin element without ID or Filename";
      return false;
    }
    if (failed.count({id, fileName})) continue;
    found.push_back(LoadedPlugin{static_cast<uint32_t>(id), fileName});
  }
  *plugins = found;
  return true;
}

bool SameRoute(uint32_t idA, uint32_t idB) { return (((idA << 4) ^ (idB << 4)) & 0xFFF00000u) == 0; }

const LoadedPlugin* PluginForTarget(const std::vector<LoadedPlugin>& plugins, uint32_t target) {
  for (const LoadedPlugin& plugin : plugins)
    if (((target ^ (plugin.id << 4)) & 0xFFF00000u) == 0) return &plugin;
  return nullptr;
}

std::string Hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(value));
  return buf;
}

std::string DescribePlugins(const std::vector<LoadedPlugin>& plugins) {
  if (plugins.empty()) return "none";
  std::string text;
  for (const LoadedPlugin& plugin : plugins) {
    if (!text.empty()) text += ", ";
    text += plugin.fileName + " " + Hex(plugin.id);
  }
  return text;
}

}  // namespace parentsim
