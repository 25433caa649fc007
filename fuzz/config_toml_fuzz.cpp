// The configuration reader: TOML text to a Config, and a saved Config back to the same record.
#include "host/config.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const toml::table root = toml::parse(text);
        auto config = ostrad::Config::from_toml(root);
        if (!config) return 0;
        auto saved = config->to_toml();
        if (!saved) return 0;
        auto again = ostrad::Config::from_toml(toml::parse(*saved));
        if (!again || !(*again == *config)) __builtin_trap();
    } catch (const toml::parse_error&) {
    }
    return 0;
}
