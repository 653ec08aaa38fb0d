#pragma once
// A writer of the Prometheus text exposition format, version 0.0.4: each family's HELP and TYPE
// lines, then its samples, one a line.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_wick {

using Label = std::pair<std::string_view, std::string_view>;

class PrometheusText {
  public:
    // `type` is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);

    // `name` may carry a suffix of the family's (`_bucket`, `_sum`, `_count`).
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);

    const std::string& text() const { return text_; }

  private:
    void begin_sample(std::string_view name, std::initializer_list<Label> labels);

    std::string text_;
};

}  // namespace tarn_wick
