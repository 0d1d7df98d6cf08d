#pragma once
// `std::visit` over a set of lambdas: `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.

namespace qel::grivix {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace qel::grivix
