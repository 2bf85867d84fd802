#pragma once
// Typed command handlers. A handler names what it uses as parameters and answers a value:
//
//   struct GetPatientArgs {
//     std::string id;
//     KALVORO_ARGS(GetPatientArgs, id)                     // keys in camelCase: {"id": "..."}
//   };
//   registry.command("get_patient", [](db::Connection& db, GetPatientArgs a) {
//     return patients::get_patient(db, a.id);             // Result<std::optional<Patient>>
//   });
//
// Parameters: one arguments record (decoded first, with the gateway's "invalid args `<key>` for
// command `<command>`: ..." texts), and whatever Inject<> can provide: CommandContext&, AppHandle&,
// a managed state object as std::shared_ptr<T>, and (main/commands/common.hpp) a pooled connection,
// the write scope and the active pool. A missing state object answers its error before the handler
// runs. Answers: Result<T>, Status (null on success) or a plain value; T is encoded by the JSON
// layer. Whether the command runs on the calling thread or as a task follows the command table; a
// handler returning boost::asio::awaitable<R> (taking CommandContext& and optionally the arguments)
// runs as a coroutine.
//
// The parameter and answer types are also what the interface's generated command types are made of
// (main/bridge_types.hpp), so a handler's signature is its contract with the page.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "store/record.hpp"
#include "gateway/bridge_types.hpp"
#include "gateway/command_table.hpp"
#include "gateway/gateway.hpp"

// The arguments record of a command: keys are the members' names in camelCase.
#define KALVORO_ARGS(Type, ...)              \
  KALVORO_JSON_RECORD_CAMEL(Type, __VA_ARGS__) \
  using command_args_tag = void;

namespace kalvoro::main {

template <class T>
concept ArgsRecord = json::Record<T> && requires { typename T::command_args_tag; };

// Decodes each field under its key, in declaration order; the first failure is the answer.
template <ArgsRecord T>
Result<T> decode_command_args(const CommandArgs& args) {
  T out{};
  Status status = ok();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!status) return;
              const std::string key = json::field_key(f);
              if (args.parse_error()) {
                status = fail(json::invalid_args(args.command(), key, *args.parse_error()));
                return;
              }
              if (args.refusal()) {
                status = fail(*args.refusal());
                return;
              }
              status = json::detail::decode_arg(args.command(), json::Node(args.document()), key, out.*(f.member));
            }(),
            ...);
      },
      T::json_fields());
  if (!status) return fail(status.error());
  return out;
}

// How a handler parameter of type T is provided. Holder keeps it alive while the handler runs.
template <class T>
struct Inject;

template <>
struct Inject<CommandContext> {
  using Holder = CommandContext*;
  static Result<Holder> get(CommandContext& ctx) { return &ctx; }
  static CommandContext& ref(Holder h) { return *h; }
};

template <>
struct Inject<AppHandle> {
  using Holder = AppHandle*;
  static Result<Holder> get(CommandContext& ctx) { return &ctx.app(); }
  static AppHandle& ref(Holder h) { return *h; }
};

// The name a managed state object goes by in "state `<name>` ... is not available yet".
template <class T>
inline constexpr std::string_view state_name = "state";

template <class T>
struct Inject<std::shared_ptr<T>> {
  using Holder = std::shared_ptr<T>;
  static Result<Holder> get(CommandContext& ctx) { return ctx.state<T>(state_name<T>); }
  static std::shared_ptr<T> ref(Holder& h) { return h; }
};

namespace binding {

template <class F>
struct callable : callable<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> {
  using result = R;
  using params = std::tuple<A...>;
};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R (C::*)(A...) const> {};
template <class R, class... A>
struct callable<R (*)(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};

template <class T>
using bare = std::remove_cvref_t<T>;

template <class P>
inline constexpr bool is_args = ArgsRecord<bare<P>>;

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};

// What the page receives: the value of a Result, null for a Status.
template <class R>
struct answer_type {
  using type = R;
};
template <class T>
struct answer_type<Result<T>> {
  using type = T;
};
template <>
struct answer_type<Status> {
  using type = void;
};
template <>
struct answer_type<CommandResult> {
  using type = Json;  // an untyped handler's answer
};

// How much of a list's text is gathered before it goes to a caller that takes it in pieces.
inline constexpr std::size_t kReplyPieceBytes = std::size_t{256} << 10;

// With `pieces`, the text gathered so far goes out once it reaches a piece's size.
inline void send_full_piece(std::string& text, const CommandSink::Pieces* pieces) {
  if (pieces && text.size() >= kReplyPieceBytes) {
    (*pieces)(text);
    text.clear();
  }
}

// Appends one element to a list being written (`first` when it is the list's first): a table row is
// written straight from its fields; anything else through its tree, built with the texts moved out of
// the element and freed as soon as it is written. With `pieces`, the text written so far goes out once
// it reaches a piece's size.
template <class E>
void append_element(std::string& text, bool first, E&& el, const CommandSink::Pieces* pieces) {
  if (!first) text.push_back(',');
  if constexpr (db::TableRecord<bare<E>>) {
    json::write_record(text, el);
  } else {
    Json one = json::detail::encode_moved(std::forward<E>(el));
    json::dump_to(text, one);
  }
  send_full_piece(text, pieces);
}

// A list (also as the alternative a variant holds) is written element by element, each element's
// tree freed once written (with the texts moved out of the element); rows still in their statement
// are read as they are written; anything else becomes a value. With `pieces` a list's text goes out
// as it is written, and the reply holds what is left of it.
template <class V>
CommandResult encode_reply(V&& v, const CommandSink::Pieces* pieces = nullptr) {
  if constexpr (std::is_same_v<bare<V>, BinaryAnswer>) {
    CommandResult r = binary_reply(v.bytes);
    std::vector<std::uint8_t>().swap(v.bytes);
    return r;
  } else if constexpr (json::detail::is_variant<bare<V>>::value) {
    return std::visit([pieces](auto&& alt) { return encode_reply(std::move(alt), pieces); }, std::move(v));
  } else if constexpr (requires { typename bare<V>::streamed_element; }) {
    // Rows still in their statement: each written from its columns as it is read.
    std::string text = "[";
    for (bool first = true;; first = false) {
      ASSIGN_OR_RETURN(bool row, v.st.step());
      if (!row) break;
      if (!first) text.push_back(',');
      RETURN_IF_ERROR(db::write_record_row<typename bare<V>::streamed_element>(text, v.st));
      send_full_piece(text, pieces);
    }
    text.push_back(']');
    return Reply::written(std::move(text));
  } else if constexpr (json::detail::is_vector<bare<V>>::value) {
    std::string text = "[";
    bool first = true;
    for (auto& el : v) {
      append_element(text, first, std::move(el), pieces);
      first = false;
    }
    text.push_back(']');
    bare<V>().swap(v);
    return Reply::written(std::move(text));
  } else {
    return Reply(json::encode(std::move(v)));
  }
}

template <class R>
CommandResult to_command_result(R&& r, const CommandSink::Pieces* pieces = nullptr) {
  using V = bare<R>;
  if constexpr (std::is_same_v<V, CommandResult>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<V, Status>) {
    if (!r) return fail(std::move(r).error());
    return Json(nullptr);
  } else if constexpr (is_result<V>::value) {
    if (!r) return fail(std::move(r).error());
    return encode_reply(std::move(*r), pieces);
  } else {
    return encode_reply(std::move(r), pieces);
  }
}

template <class Params>
struct args_of {
  using type = void;
};
template <class... P>
struct args_of<std::tuple<P...>> {
  template <class Found, class... Rest>
  struct pick {
    using type = Found;
  };
  template <class Found, class Head, class... Rest>
  struct pick<Found, Head, Rest...> {
    using type = typename pick<std::conditional_t<is_args<Head>, bare<Head>, Found>, Rest...>::type;
  };
  using type = typename pick<void, P...>::type;
};

// A parameter as the handler receives it: the decoded arguments or an injected object.
template <class P, class Args, bool = is_args<P>>
struct slot_holder {
  using type = Args*;
};
template <class P, class Args>
struct slot_holder<P, Args, false> {
  using type = typename Inject<bare<P>>::Holder;
};

template <class P, class Args>
struct Slot {
  using Holder = typename slot_holder<P, Args>::type;
  std::optional<Holder> holder;
  decltype(auto) get() {
    if constexpr (is_args<P>) return std::move(**holder);
    else return Inject<bare<P>>::ref(*holder);
  }
};

template <class F>
CommandResult call_handler(const F& fn, CommandContext& ctx) {
  using Params = typename callable<F>::params;
  using Args = typename args_of<Params>::type;
  constexpr bool has_args = !std::is_void_v<Args>;
  // Arguments first: a call with bad arguments is refused before any state is looked at.
  std::optional<std::conditional_t<has_args, Args, int>> args;
  if constexpr (has_args) {
    auto decoded = decode_command_args<Args>(ctx.args());
    if (!decoded) return fail(decoded.error());
    args.emplace(std::move(*decoded));
  }
  return [&]<class... P>(std::tuple<P...>*) -> CommandResult {
    std::tuple<Slot<P, std::conditional_t<has_args, Args, int>>...> slots;
    Status status = ok();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            using Param = std::tuple_element_t<I, std::tuple<P...>>;
            if (!status) return;
            auto& slot = std::get<I>(slots);
            if constexpr (is_args<Param>) {
              slot.holder = &*args;
            } else {
              auto got = Inject<bare<Param>>::get(ctx);
              if (!got) {
                status = fail(got.error());
                return;
              }
              slot.holder.emplace(std::move(*got));
            }
          }(),
          ...);
    }(std::index_sequence_for<P...>{});
    if (!status) return fail(status.error());
    return std::apply([&](auto&... slot) { return to_command_result(fn(slot.get()...), ctx.pieces()); }, slots);
  }(static_cast<Params*>(nullptr));
}

template <class F>
CoroutineHandler coroutine_handler(F fn) {
  using Params = typename callable<F>::params;
  using Args = typename args_of<Params>::type;
  return [fn = std::move(fn)](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    if constexpr (std::is_void_v<Args>) {
      auto pending = fn(ctx);
      auto result = co_await std::move(pending);
      co_return to_command_result(std::move(result));
    } else {
      auto decoded = decode_command_args<Args>(ctx.args());
      if (!decoded) co_return fail(decoded.error());
      auto pending = fn(ctx, std::move(*decoded));  // named: g++ 12 and temporaries of co_await
      auto result = co_await std::move(pending);
      co_return to_command_result(std::move(result));
    }
  };
}

template <class R>
struct handler_answer : answer_type<R> {};
template <class R>
struct handler_answer<boost::asio::awaitable<R>> : answer_type<R> {};

template <class F>
CommandTypes command_types() {
  using Args = typename args_of<typename callable<F>::params>::type;
  using Answer = typename handler_answer<bare<typename callable<F>::result>>::type;
  CommandTypes types;
  types.args = [](ts::Types& t) -> std::string {
    if constexpr (std::is_void_v<Args>) return t.no_args();
    else return t.args_object<Args>();
  };
  types.result = [](ts::Types& t) -> std::string {
    if constexpr (std::is_void_v<Answer>) return "null";
    else return t.output<Answer>();
  };
  types.forms = [](ts::Types& t) -> std::string {
    if constexpr (std::is_void_v<Answer>) return {};
    else return ts::answer_forms<Answer>(t);
  };
  return types;
}

}  // namespace binding

template <class F>
void CommandRegistry::command(std::string_view name, F fn) {
  using R = typename binding::callable<F>::result;
  if constexpr (binding::is_awaitable<R>::value) {
    add(name, Entry{Kind::Coroutine, {}, binding::coroutine_handler(std::move(fn)), binding::command_types<F>()});
  } else {
    const Kind kind = is_synchronous_command(name) ? Kind::Sync : Kind::Task;
    add(name, Entry{kind, [fn = std::move(fn)](CommandContext& ctx) { return binding::call_handler(fn, ctx); }, {},
                    binding::command_types<F>()});
  }
}

}  // namespace kalvoro::main
