// elf_file.cpp - see elf_file.h.
#include "elf_file.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plugincheck {

namespace {

// The cap is checked before any buffer is sized, so a corrupt size field cannot demand a huge
// allocation; a table of exactly 64 MiB still passes.
constexpr uint64_t kMaxTableBytes = 64u << 20;  // a larger symbol table is taken for damage

// Reads byte ranges of one regular file; every read is checked against its
// size, so a damaged header can only make a read fail.
class FileReader {
public:
    // A path that cannot be opened, or that is a directory, device or FIFO, leaves fd_ at -1 and
    // size_ at 0. The constructor reports nothing; the failure shows as Read returning false.
    explicit FileReader(const std::string &path) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat status;
        if (fd_ >= 0 && (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
        // The size is taken once. Later bounds checks use this snapshot even if the file changes
        // on disk.
        if (fd_ >= 0) size_ = static_cast<uint64_t>(status.st_size);
    }
    ~FileReader() {
        if (fd_ >= 0) close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    bool Read(uint64_t offset, void *into, uint64_t length) const {
        // The offset is compared first so that size_ - offset cannot wrap, and offset + length is
        // never formed because it could overflow. With size 100, offset 90 and length 20, the test
        // 20 > 10 rejects the read.
        if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
        char *to = static_cast<char *>(into);
        while (length > 0) {
            // pread leaves the descriptor's position alone, so reads are independent of each other
            // and can come in any order.
            const ssize_t n = pread(fd_, to, static_cast<size_t>(length), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before its recorded size, for instance after being
            // truncated. The buffer may then be partly filled and must not be used.
            if (n <= 0) return false;
            to += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

bool HostIsBigEndian() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

// A field of the file in the host's byte order.
template <typename T>
T Fix(T value, bool swap) {
    if (!swap) return value;
    T out = 0;
    // Takes bytes from the low end and pushes them in from the right: 0x1234 gives 0x34 first,
    // then 0x3412.
    for (size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>((out << 8) | ((value >> (8 * i)) & 0xFF));
    return out;
}

// Every check comes before the first assignment, so identity is left untouched when this returns
// false.
bool ReadIdentity(const FileReader &file, ElfIdentity &identity) {
    unsigned char ident[EI_NIDENT + 4];  // e_ident, e_type, e_machine: the same in both classes
    if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) return false;
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return false;
    identity.bits = ident[EI_CLASS] == ELFCLASS64 ? 64 : 32;
    identity.bigEndian = ident[EI_DATA] == ELFDATA2MSB;
    const unsigned char *m = ident + EI_NIDENT + 2;
    // Assembled byte by byte in the file's order, so the host's order does not matter. Bytes B7 00
    // in a little-endian file give 0x00B7, which is 183 (EM_AARCH64).
    identity.machine = static_cast<uint16_t>(identity.bigEndian ? (m[0] << 8) | m[1] : (m[1] << 8) | m[0]);
    return true;
}

// The three types must all belong to the file's class, since field offsets differ between 32 and
// 64 bits. Names are added only after both tables have been read in full, so a failure gives an
// empty list and not a partial one.
template <typename Ehdr, typename Shdr, typename Sym>
std::vector<std::string> DynamicFunctions(const FileReader &file, bool swap) {
    std::vector<std::string> names;
    Ehdr header;
    if (!file.Read(0, &header, sizeof header)) return names;
    const uint64_t shoff = Fix(header.e_shoff, swap);
    const uint16_t shentsize = Fix(header.e_shentsize, swap);
    uint64_t shnum = Fix(header.e_shnum, swap);
    // An shoff of 0 means there is no section table. Entries larger than Shdr are accepted because
    // section() steps by shentsize and reads just the part it knows.
    if (shoff == 0 || shentsize < sizeof(Shdr)) return names;
    auto section = [&](uint64_t index, Shdr &into) { return file.Read(shoff + index * shentsize, &into, sizeof into); };
    Shdr first;
    if (shnum == 0) {  // extended numbering: the count is in section 0
        if (!section(0, first)) return names;
        shnum = Fix(first.sh_size, swap);
    }
    // The second limit bounds the loop when a damaged header claims an enormous section count.
    for (uint64_t i = 0; i < shnum && i < 0x10000; ++i) {
        Shdr symbols, strings;
        if (!section(i, symbols) || Fix(symbols.sh_type, swap) != SHT_DYNSYM) continue;
        const uint64_t symbolBytes = Fix(symbols.sh_size, swap);
        // For a dynamic symbol table, sh_link is the index of the section that holds its names.
        if (!section(Fix(symbols.sh_link, swap), strings) || symbolBytes > kMaxTableBytes ||
            Fix(strings.sh_size, swap) > kMaxTableBytes)
            return names;
        std::string table(static_cast<size_t>(Fix(strings.sh_size, swap)), '\0');
        // The division drops a trailing partial entry, so the read below asks for whole symbols.
        std::vector<Sym> entries(static_cast<size_t>(symbolBytes / sizeof(Sym)));
        if (!file.Read(Fix(strings.sh_offset, swap), &table[0], table.size()) ||
            !file.Read(Fix(symbols.sh_offset, swap), entries.data(), entries.size() * sizeof(Sym)))
            return names;
        for (const Sym &s : entries) {
            // st_info is a single byte and needs no swap. The ELF32 macros serve both classes
            // because the type and binding bits are laid out alike.
            const unsigned type = ELF32_ST_TYPE(s.st_info), binding = ELF32_ST_BIND(s.st_info);
            const uint32_t name = Fix(s.st_name, swap);
            // SHN_UNDEF marks a function the library imports from elsewhere, not one it defines.
            // The last test keeps a damaged name offset from pointing outside the table.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || Fix(s.st_shndx, swap) == SHN_UNDEF ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) || name >= table.size())
                continue;
            names.emplace_back(table.c_str() + name);  // ends at its NUL, or at the table's end
        }
        // The search ends at the first dynamic symbol table, even if it yielded no functions.
        return names;
    }
    return names;
}

std::string Demangle(const std::string &symbol) {
    int status = 0;
    char *text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string demangled = status == 0 && text ? text : "";
    // __cxa_demangle allocates its result with malloc, so it is released with free once copied;
    // free accepts the null pointer of a failed call.
    std::free(text);
    return demangled;
}

}  // namespace

bool ReadElfIdentity(const std::string &path, ElfIdentity &identity) {
    const FileReader file(path);
    return ReadIdentity(file, identity);
}

ElfIdentity OwnIdentity() {
    ElfIdentity own;
    own.bits = sizeof(void *) == 8 ? 64 : 32;
    own.bigEndian = HostIsBigEndian();
#if defined(__x86_64__)
    own.machine = EM_X86_64;
#elif defined(__i386__)
    own.machine = EM_386;
#elif defined(__aarch64__)
    own.machine = EM_AARCH64;
#elif defined(__arm__)
    own.machine = EM_ARM;
#else
    // Without a machine constant for this target, the running executable's own header supplies it.
    // If that cannot be read, machine stays 0.
    ElfIdentity fromFile;
    if (ReadElfIdentity("/proc/self/exe", fromFile)) own = fromFile;
#endif
    return own;
}

bool SameArchitecture(const ElfIdentity &a, const ElfIdentity &b) {
    // The machine number alone is not enough: EM_X86_64 also occurs in 32-bit files (the x32 ABI),
    // and some machines exist in both byte orders.
    return a.machine == b.machine && a.bits == b.bits && a.bigEndian == b.bigEndian;
}

namespace {

// A row is found by machine and bits together; the remaining fields are what the Architecture
// functions below return.
struct KnownArchitecture {
    uint16_t machine;
    int bits;
    const char *name;
    const char *description;
    const char *emulator;
};
const KnownArchitecture kArchitectures[] = {
    {EM_X86_64, 64, "amd64", "64-bit x86", "qemu-x86_64"},
    {EM_386, 32, "i386", "32-bit x86", "qemu-i386"},
    {EM_ARM, 32, "armhf", "32-bit ARM", "qemu-arm"},
    {EM_AARCH64, 64, "arm64", "64-bit ARM", "qemu-aarch64"},
};

const KnownArchitecture *Known(const ElfIdentity &identity) {
    // Every row of the table describes a little-endian architecture, so a big-endian file must not
    // match on machine and bits alone.
    if (identity.bigEndian) return nullptr;
    for (const KnownArchitecture &a : kArchitectures)
        if (a.machine == identity.machine && a.bits == identity.bits) return &a;
    return nullptr;
}

}  // namespace

std::string ArchitectureName(const ElfIdentity &identity) {
    const KnownArchitecture *known = Known(identity);
    return known ? known->name : "";
}

std::string ArchitectureDescription(const ElfIdentity &identity) {
    if (const KnownArchitecture *known = Known(identity)) return std::string(known->name) + " (" + known->description + ")";
    // Reached for anything outside the table: a 32-bit EM_X86_64 file gives "ELF machine 62
    // (32-bit, little-endian)".
    return "ELF machine " + std::to_string(identity.machine) + " (" + std::to_string(identity.bits) + "-bit, " +
           (identity.bigEndian ? "big" : "little") + "-endian)";
}

std::string ArchitectureEmulator(const ElfIdentity &identity) {
    const KnownArchitecture *known = Known(identity);
    return known ? known->emulator : "";
}

std::vector<std::string> ExportedFunctions(const std::string &path) {
    const FileReader file(path);
    ElfIdentity identity;
    if (!ReadIdentity(file, identity)) return {};
    // Swapping depends on whether file and host differ, not on the file's order alone: a
    // big-endian file on a big-endian host is read as it is.
    const bool swap = identity.bigEndian != HostIsBigEndian();
    if (identity.bits == 64) return DynamicFunctions<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, swap);
    return DynamicFunctions<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, swap);
}

std::vector<MangledEntry> MangledEntryPoints(const std::vector<std::string> &symbols, const std::string &entry) {
    static const struct {
        const char *entry;
        const char *record;  // the request record it takes; none for Seek
    } kRecords[] = {{"Load", "_LoadParmsIn"}, {"Unload", "_UnloadParmsIn"}, {"Open", "_OpenParmsIn"},
                    {"Close", "_CloseParmsIn"}, {"Read", "_ReadParmsIn"}, {"Write", "_WriteParmsIn"},
                    {"Seek", nullptr}, {"IOCTL", "_IoctlParmsIn"}};
    // Stays null for Seek and for a name not in the table; then a function inside a namespace or
    // class never counts, just a global one.
    const char *record = nullptr;
    for (const auto &r : kRecords)
        if (entry == r.entry) record = r.record;
    std::vector<MangledEntry> found;
    for (const std::string &symbol : symbols) {
        if (symbol.compare(0, 2, "_Z") != 0) continue;
        const std::string demangled = Demangle(symbol);
        const size_t paren = demangled.find('(');
        // A failed demangling is an empty string and is dropped here too, as is a symbol without a
        // parameter list.
        if (paren == std::string::npos) continue;
        const std::string name = demangled.substr(0, paren);
        const size_t scope = name.rfind("::");
        // For "foo::Load(_LoadParmsIn const*)" the name is "foo::Load", the last "::" is at 3, and
        // the base from position 5 is "Load".
        const std::string base = scope == std::string::npos ? name : name.substr(scope + 2);
        if (base != entry) continue;
        // A method or namespaced function of that name counts only when it
        // takes the entry point's record: a class's Open() is no entry point.
        if (scope != std::string::npos && (!record || demangled.find(record, paren) == std::string::npos)) continue;
        found.push_back({symbol, demangled});
    }
    return found;
}

}  // namespace plugincheck
