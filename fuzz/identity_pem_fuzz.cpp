// The key file reader: PEM armour, base64 and the PKCS#8 DER inside.
#include "common/identity.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto id = ostrad::Identity::from_pem(std::string_view(reinterpret_cast<const char*>(data), size));
    if (id) {
        // Whatever decodes must encode back to a document that decodes to the same key.
        auto again = ostrad::Identity::from_pem(id->to_pem().view());
        if (!again || again->public_key() != id->public_key()) __builtin_trap();
    }
    return 0;
}
