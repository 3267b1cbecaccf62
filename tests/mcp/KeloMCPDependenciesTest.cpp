// kelo-mcp's shared-library dependencies, read from its ELF dynamic section.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <string>
#include <vector>

namespace {

/// The DT_NEEDED names of a 64-bit little-endian ELF file, in order; fails the test when the
/// file is not one.
std::vector<std::string> neededLibraries(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> needed;
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64 || image[EI_DATA] != ELFDATA2LSB) {
        ADD_FAILURE() << path << " is not a 64-bit little-endian ELF file";
        return needed;
    }
    auto at = [&](std::size_t offset, std::size_t size) -> const char* {
        if (offset > image.size() || size > image.size() - offset) throw std::out_of_range("ELF read past the end");
        return image.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    auto section = [&](std::size_t index) {
        Elf64_Shdr entry;
        std::memcpy(&entry, at(header.e_shoff + index * header.e_shentsize, sizeof entry), sizeof entry);
        return entry;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size; offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, at(dynamic.sh_offset + offset, sizeof entry), sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED) continue;
            const char* name = at(strings.sh_offset + entry.d_un.d_val, 1);
            needed.emplace_back(name, strnlen(name, image.size() - static_cast<std::size_t>(name - image.data())));
        }
    }
    return needed;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// kelo-mcp starts with every agent run: it loads no desktop library (the keyring's glib,
// gio, gobject and libsecret), no shared ICU and no second C++ runtime.
TEST(KeloMCPDependenciesTest, NeedsOnlyTheCLibraries) {
    const std::vector<std::string> needed = neededLibraries(KELO_MCP_PATH);
    ASSERT_FALSE(needed.empty());  // at least the C library, or the reading went wrong
    bool libc = false;
    for (const std::string& name : needed) {
        libc = libc || name.starts_with("libc.so");
        for (const char* refused : {"glib", "gio", "gobject", "secret", "icu"}) {
            EXPECT_EQ(name.find(refused), std::string::npos) << name;
        }
        // Sanitizer builds link the shared C++ runtime on purpose; only they may.
        if (!sanitized) {
            EXPECT_EQ(name.find("stdc++"), std::string::npos) << name;
        }
    }
    EXPECT_TRUE(libc);
}

}  // namespace
