#pragma once
// One part of the configuration as `tarn-wick --check` explains it: the settings a run would
// use, said in words; what a run would map or ignore without a word; and what was checked.

#include <string>
#include <vector>

namespace tarn_wick {

struct CheckOutcome {
    bool passed = false;
    std::string text;       // names what was checked: the device, the file, the address
    std::string hint = {};  // a likely cause that the text alone does not show; may be empty
};

struct CheckSection {
    std::string title;
    std::vector<std::string> settings;
    std::vector<std::string> warnings;
    std::vector<CheckOutcome> checks;  // a failed one is something a run would fail on
};

inline CheckOutcome passed(std::string text) {
    return {true, std::move(text)};
}
inline CheckOutcome failed(std::string text, std::string hint = {}) {
    return {false, std::move(text), std::move(hint)};
}

}  // namespace tarn_wick
