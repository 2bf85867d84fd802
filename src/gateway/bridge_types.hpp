#pragma once
// TypeScript declarations of the commands the page can call, written from the handlers' own
// argument and answer types (main/command_binding.hpp) and the command table. The interface checks
// its calls against them, so a misspelt command name or a wrongly typed argument fails its build.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kalvoro::main {


namespace ts {

// Which way a record travels: arguments may leave out optional keys; answers write every key
// (null for none) unless the record says otherwise.
enum class Direction { In, Out };

// Collects the named interfaces that type expressions refer to.
class Types {
 public:
  template <class T>
  std::string input() {
    return expr<T>(Direction::In);
  }
  template <class T>
  std::string output() {
    return expr<T>(Direction::Out);
  }
  // An arguments record as an inline object type.
  template <class T>
  std::string args_object() {
    return object_body<T>(Direction::In, false);
  }
  std::string no_args() const { return "Record<string, never>"; }

  // Every interface met so far, sorted by name.
  std::string declarations() const;
  // Two different records under one name, and similar faults.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  template <class T>
  std::string expr(Direction d);
  // `multiline`: one member a line, as in a declaration.
  template <class T>
  std::string object_body(Direction d, bool multiline);
  template <class T>
  std::string named(Direction d);
  std::string add_interface(std::type_index type, std::string_view name, Direction d, std::string body);

  struct Entry {
    std::type_index type;
    Direction direction;
    std::string body;
  };
  std::map<std::string, Entry> interfaces_;  // by interface name
  std::map<std::pair<std::type_index, Direction>, std::string> names_;
  std::set<std::pair<std::type_index, Direction>> in_progress_;
  std::vector<std::string> problems_;
};

template <class T>
struct partial_of {};
template <class T>
struct partial_of<json::Partial<T>> {
  using type = T;
};

// A union member that holds a `|` needs parentheses inside an array.
std::string array_of(const std::string& element);
std::string quote(std::string_view text);

template <class T>
std::string Types::expr(Direction d) {
  using json::detail::is_field;
  using json::detail::is_optional;
  using json::detail::is_vector;
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, json::Json> || std::is_same_v<T, nlohmann::json>) {
    return "unknown";
  } else if constexpr (requires { typename partial_of<T>::type; }) {
    return "Partial<" + expr<typename partial_of<T>::type>(Direction::Out) + ">";
  } else if constexpr (is_optional<T>::value) {
    return expr<typename T::value_type>(d) + " | null";
  } else if constexpr (is_field<T>::value) {
    return expr<std::remove_cvref_t<decltype(std::declval<T>().value())>>(d) + " | null";
  } else if constexpr (is_vector<T>::value) {
    return array_of(expr<typename T::value_type>(d));
  } else if constexpr (requires { typename T::streamed_element; }) {
    return array_of(expr<typename T::streamed_element>(d));
  } else if constexpr (json::detail::is_variant<T>::value) {
    return [&]<class... A>(std::variant<A...>*) {
      std::string out;
      ((out += (out.empty() ? "" : " | ") + expr<A>(d)), ...);
      return out;
    }(static_cast<T*>(nullptr));
  } else if constexpr (requires { typename T::mapped_type; typename T::key_type; }) {
    return "Record<string, " + expr<typename T::mapped_type>(d) + ">";
  } else if constexpr (json::TextEnum<T>) {
    std::string out;
    for (const auto& [value, text] : json::EnumTexts<T>::values) {
      if (!out.empty()) out += " | ";
      out += quote(text);
    }
    return out;
  } else if constexpr (requires { T::ts_type; }) {
    return std::string(T::ts_type);
  } else if constexpr (json::Record<T>) {
    return named<T>(d);
  } else {
    static_assert(sizeof(T) == 0, "no TypeScript type for this C++ type");
  }
}

template <class T>
std::string Types::object_body(Direction d, bool multiline) {
  std::string body = "{";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              const bool maybe_none = json::detail::is_optional<M>::value || json::detail::is_field<M>::value;
              bool may_be_missing = false;
              if (d == Direction::In) {
                may_be_missing = maybe_none || (f.flags & json::kDefaulted);
              } else {
                may_be_missing = json::detail::is_field<M>::value ||
                                 (json::detail::is_optional<M>::value && (f.flags & json::kOmitIfNone));
              }
              std::string type = expr<M>(d);
              // An optional left out of an answer is never null there.
              if constexpr (json::detail::is_optional<M>::value) {
                if (d == Direction::Out && (f.flags & json::kOmitIfNone)) type = expr<typename M::value_type>(d);
              }
              if (multiline) body += "\n  ";
              else body += first ? " " : "; ";
              first = false;
              body += json::field_key(f) + (may_be_missing ? "?: " : ": ") + type;
              if (multiline) body += ";";
            }(),
            ...);
      },
      T::json_fields());
  if (multiline) body += first ? "}" : "\n}";
  else body += first ? "}" : " }";
  return body;
}

template <class T>
std::string Types::named(Direction d) {
  const auto key = std::make_pair(std::type_index(typeid(T)), d);
  if (auto it = names_.find(key); it != names_.end()) return it->second;
  // A record that holds itself refers to its name while its body is still being written.
  if (in_progress_.contains(key)) return std::string(T::json_name);
  in_progress_.insert(key);
  std::string body = object_body<T>(d, true);
  in_progress_.erase(key);
  std::string name = add_interface(std::type_index(typeid(T)), T::json_name, d, std::move(body));
  names_.emplace(key, name);
  return name;
}

template <class T>
inline constexpr bool is_list = json::detail::is_vector<T>::value || requires { typename T::streamed_element; };

// The forms of an answer that its arguments choose: the whole list, one page of it when the call
// gives `page`, and (a second list) the matches when it gives `query`; empty for any other answer.
template <class T>
std::string answer_forms(Types& t) {
  if constexpr (json::detail::is_variant<T>::value) {
    constexpr auto n = std::variant_size_v<T>;
    if constexpr (n == 2 || n == 3) {
      using List = std::variant_alternative_t<0, T>;
      using Page = std::variant_alternative_t<1, T>;
      if constexpr (is_list<List> && json::Record<Page>) {
        std::string out = "{ list: " + t.output<List>() + "; page: " + t.output<Page>();
        if constexpr (n == 3) {
          using Matches = std::variant_alternative_t<2, T>;
          static_assert(is_list<Matches>, "a third form of a paged answer is the list of a search's matches");
          out += "; matches: " + t.output<Matches>();
        }
        return out + " }";
      }
    }
  }
  return {};
}

}  // namespace ts

// The TypeScript types of one command's arguments and answer; empty for an untyped handler.
struct CommandTypes {
  std::string (*args)(ts::Types&) = nullptr;
  std::string (*result)(ts::Types&) = nullptr;
  // The answer's forms by argument (ts::answer_forms); empty for an answer of one form.
  std::string (*forms)(ts::Types&) = nullptr;
  explicit operator bool() const { return args != nullptr; }
};

}  // namespace kalvoro::main
