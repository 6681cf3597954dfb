// plugins_document.h - the plugins a running core has loaded, read from the
// plugins.xml it writes into its working directory once its plugins are
// open, and the core's rule for which of them a parent control packet
// reaches. Plain functions; no state.
#ifndef DVR_TOOLS_PARENT_SIM_PLUGINS_DOCUMENT_H
#define DVR_TOOLS_PARENT_SIM_PLUGINS_DOCUMENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace parentsim {

struct LoadedPlugin {
  uint32_t id;           // the plugin's identifier (pluginId)
  std::string fileName;  // e.g. "rx.so"
};

// The loaded plugins of a plugins.xml text, in the document's order, which is
// the core's plugin list order: the Plugin elements of the Core module, but
// the first (the core's own executable) and those of plugins that failed to
// load (each also has a Module element of its own). false, with the reason
// in *error, when the text is not such a document (for instance while the
// core is still writing it).
bool ParsePluginsDocument(const std::string& text, std::vector<LoadedPlugin>* plugins, std::string* error);

// True when the core routes the same packets to both identifiers: bits
// 20-31 of (id << 4), that is bits 16-27 of the identifier, are equal.
bool SameRoute(uint32_t idA, uint32_t idB);

// The plugin the core hands a packet with this target to: the first in list
// order whose (id << 4) matches the target in bits 20-31; nullptr if none.
const LoadedPlugin* PluginForTarget(const std::vector<LoadedPlugin>& plugins, uint32_t target);

// "rx.so 0x60000, tx.so 0x70000", or "none".
std::string DescribePlugins(const std::vector<LoadedPlugin>& plugins);

// "0x60000" (0 gives "0x0").
std::string Hex(uint32_t value);

}  // namespace parentsim

#endif  // DVR_TOOLS_PARENT_SIM_PLUGINS_DOCUMENT_H
