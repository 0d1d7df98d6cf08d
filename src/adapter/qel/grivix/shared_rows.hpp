#pragma once
// An immutable, reference-counted list of rows: copying one copies a pointer and a count, never the
// rows. Two lists are equal when they hold equal rows in the same order (an empty list and a
// default-built one are equal). Thread-safe to copy and read from any number of threads.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace qel::grivix {

template <typename Row>
class SharedRows {
 public:
  SharedRows() = default;
  explicit SharedRows(std::vector<Row> rows)
      : rows_(rows.empty() ? nullptr : std::make_shared<const std::vector<Row>>(std::move(rows))) {}

  std::size_t size() const { return rows_ ? rows_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Row& operator[](std::size_t i) const { return (*rows_)[i]; }
  const Row& front() const { return rows_->front(); }
  const Row& back() const { return rows_->back(); }
  const Row* begin() const { return rows_ ? rows_->data() : nullptr; }
  const Row* end() const { return rows_ ? rows_->data() + rows_->size() : nullptr; }

  // Whether both lists share one array (a cheap test that a copy was not rebuilt).
  bool shares_with(const SharedRows& other) const { return rows_ == other.rows_; }

  friend bool operator==(const SharedRows& a, const SharedRows& b) {
    if (a.rows_ == b.rows_) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<const std::vector<Row>> rows_;
};

}  // namespace qel::grivix
