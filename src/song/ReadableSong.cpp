#include "song/ReadableSong.h"

namespace tonegraph {

bool isReadableSong(const nlohmann::json& root) {
    return root.is_object() && !root.contains("orderLengths");
}

bool readableToNumeric(const nlohmann::json& readable, nlohmann::json& numeric, std::string& error,
                       JsonPlace* faultPlace) {
    (void)readable;
    numeric = nlohmann::json();
    error = "the readable song form cannot be compiled yet";
    if (faultPlace != nullptr) {
        *faultPlace = JsonPlace{};
    }
    return false;
}

} // namespace tonegraph
