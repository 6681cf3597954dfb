// elf_file.h - what dvr-plugin-check reads from a library file itself,
// without loading it: the architecture it is built for (ELF header) and the
// functions it exports (dynamic symbol table), 32- and 64-bit ELF of either
// byte order. Malformed files give "not ELF" or no symbols, never a crash.
#ifndef DVRCORE_PLUGIN_CHECK_ELF_FILE_H
#define DVRCORE_PLUGIN_CHECK_ELF_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace plugincheck {

struct ElfIdentity {
    int bits = 0;            // 32 or 64
    bool bigEndian = false;
    uint16_t machine = 0;    // e_machine (EM_*)
};

// The identity in the ELF header of `path`; false when the file cannot be
// read or is not ELF.
bool ReadElfIdentity(const std::string &path, ElfIdentity &identity);
// The identity of the code of this program.
ElfIdentity OwnIdentity();
bool SameArchitecture(const ElfIdentity &a, const ElfIdentity &b);

// Debian's name of the architecture ("armhf"; empty when it has none here),
// a description ("armhf (32-bit ARM)", or "ELF machine 8 (32-bit,
// big-endian)"), and the qemu-user emulator that runs its code.
std::string ArchitectureName(const ElfIdentity &identity);
std::string ArchitectureDescription(const ElfIdentity &identity);
std::string ArchitectureEmulator(const ElfIdentity &identity);

// Names of the functions the dynamic symbol table of `path` defines
// (global or weak); empty when there is none or the file is not ELF.
std::vector<std::string> ExportedFunctions(const std::string &path);

// A C++ function standing where an entry point should be.
struct MangledEntry {
    std::string symbol;     // "_Z4LoadPK12_LoadParmsInP13_LoadParmsOut"
    std::string demangled;  // "Load(_LoadParmsIn const*, _LoadParmsOut*)"
};
// The functions among `symbols` that are the C++ version of entry point
// `entry` ("Load"): a global function of that name, or one in a namespace
// or class that takes the entry point's record (_LoadParmsIn).
std::vector<MangledEntry> MangledEntryPoints(const std::vector<std::string> &symbols, const std::string &entry);

}  // namespace plugincheck

#endif  // DVRCORE_PLUGIN_CHECK_ELF_FILE_H
