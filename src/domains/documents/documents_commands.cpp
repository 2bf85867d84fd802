/*
 * Connects gateway calls to the documents domain: a command decodes its arguments into a small
 * struct, calls a domain function and hands back its result. The list commands share one helper
 * that chooses between a bare array and a page. Reading, saving and uploading contents are
 * coroutines that first obtain a Writer, copy what they need into a work function and await it. An
 * upload's size and bytes travel separately from the decoder to the domain, which makes the
 * decision about the size.
 */
#include "domains/documents/documents_commands.hpp"

#include <memory>
#include <variant>

#include "core/codec.hpp"
#include "core/ids.hpp"
#include "domains/documents/documents.hpp"
#include "file_io.hpp"
#include "gateway/common.hpp"
#include "gateway/picked_paths.hpp"

namespace kalvoro::main {

namespace documents = db::documents;
using documents::Document;

// The bytes of an upload: standard base64 text (what the page sends) or an array of byte values.
// The size is worked out from the text's length first; a file over the limit is never decoded, so
// only its size reaches the command, which refuses it.
struct DocumentBytes {
  static constexpr std::string_view ts_type = "string | number[]";
  std::vector<std::uint8_t> bytes;
  // Taken from the length of the input, so it can exceed bytes.size(): over the limit, bytes stays
  // empty while size still holds the real count. Use this field to judge how large an upload was.
  std::int64_t size = 0;
};

}  // namespace kalvoro::main

namespace kalvoro::json {

template <>
struct Codec<main::DocumentBytes> {
  static std::string_view expected() { return "base64 text or a sequence of bytes"; }
  static Result<main::DocumentBytes> decode(Node n) {
    main::DocumentBytes out;
    const Json& j = n.json();
    if (j.is_string()) {
      const auto& text = j.get_ref<const std::string&>();
      // The size arithmetic below relies on this check, which also means that non-empty text has
      // at least four characters.
      if (text.size() % 4 != 0) return n.error_here("invalid base64 text: its length is not a multiple of 4");
      std::size_t pad = 0;
      if (!text.empty() && text.back() == '=') ++pad;
      if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
      // Four characters carry three bytes, less one for each trailing '='. "TWE=" has one pad, so
      // 4 / 4 * 3 - 1 = 2 bytes; empty text gives 0.
      out.size = static_cast<std::int64_t>(text.size() / 4 * 3 - pad);
      // Going over the limit is not a decode error; the size is passed on with empty bytes. The
      // comparison is strict, so a file of exactly 104,857,600 bytes is still decoded.
      if (out.size > documents_limit()) return out;
      auto decoded = base64_decode(text);
      if (!decoded) return n.error_here("invalid base64 text: " + decoded.error());
      out.bytes = std::move(*decoded);
      return out;
    }
    if (j.is_array()) {
      out.size = static_cast<std::int64_t>(j.size());
      // Tested before the reserve, so an oversized array does not cause a second large allocation.
      if (out.size > documents_limit()) return out;
      out.bytes.reserve(j.size());
      for (const auto& e : j) {
        // A single element that does not decode as a byte fails the whole input, so no partial
        // contents reach the domain.
        auto b = Codec<std::uint8_t>::decode(n.child(e));
        if (!b) return fail(b.error());
        out.bytes.push_back(*b);
      }
      return out;
    }
    return n.type_error(expected());
  }
  // Writes the bytes alone. The size is not kept, so a value that was over the limit encodes like
  // an empty file.
  static Json encode(const main::DocumentBytes& v) { return base64_encode(v.bytes); }

 private:
  static std::int64_t documents_limit() { return main::documents::kMaxDocumentBytes; }
};

}  // namespace kalvoro::json

namespace kalvoro::main {
namespace {

// Without `page` a list answers the whole array; with it, {"documents": [...], "total": n}.
struct DocumentPage {
  std::vector<Document> documents;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(DocumentPage, documents, total)
};
using DocumentList = std::variant<std::vector<Document>, DocumentPage>;

struct ListArgs {
  std::optional<std::string> category;
  std::optional<std::string> search;
  std::optional<PageArg> page;
  KALVORO_ARGS(ListArgs, category, search, page)
};
struct PatientListArgs {
  std::string patient_id;
  std::optional<PageArg> page;
  KALVORO_ARGS(PatientListArgs, patient_id, page)
};
struct CategoryListArgs {
  std::string category;
  std::optional<PageArg> page;
  KALVORO_ARGS(CategoryListArgs, category, page)
};
struct UpdateArgs {
  std::string id;
  std::optional<std::string> category;
  std::optional<std::string> description;
  KALVORO_ARGS(UpdateArgs, id, category, description)
};
struct SaveArgs {
  std::string id;
  std::string path;
  KALVORO_ARGS(SaveArgs, id, path)
};

struct UploadDocumentInput {
  std::optional<std::string> patient_id;
  std::optional<std::string> record_id;
  std::optional<std::string> appointment_id;
  std::string original_filename;
  DocumentBytes file_data;
  std::optional<std::string> mime_type;
  std::optional<std::string> category;
  std::optional<std::string> description;
  KALVORO_JSON_RECORD(UploadDocumentInput, patient_id, record_id, appointment_id, original_filename, file_data,
                      mime_type, category, description)
};
struct UploadArgs {
  UploadDocumentInput input;
  KALVORO_ARGS(UploadArgs, input)
};

// The total uses the same filter but ignores the page, so the caller can work out how many pages
// exist. With 60 matching rows, offset 48 and limit 24, the answer holds 12 documents and a total
// of 60.
Result<DocumentList> list(db::Connection& db, const documents::DocumentFilter& filter, const std::optional<PageArg>& page) {
  if (!page) {
    ASSIGN_OR_RETURN(auto rows, documents::list_documents(db, filter));
    return DocumentList{std::move(rows)};
  }
  // A page request that fails this check returns before either query runs.
  RETURN_IF_ERROR(check_page(*page, documents::kMaxPageLimit));
  ASSIGN_OR_RETURN(auto rows, documents::list_documents(db, filter, documents::PageRequest{page->offset, page->limit}));
  ASSIGN_OR_RETURN(auto total, documents::count_documents(db, filter));
  return DocumentList{DocumentPage{std::move(rows), total}};
}

}  // namespace

void register_document_commands(CommandRegistry& registry) {
  registry.command("get_documents", [](db::Connection& db, ListArgs a) {
    std::optional<std::string> search = a.search;
    // An empty search box means no search, so it is dropped here. The category is passed on
    // unchanged, even when it is empty.
    if (search && search->empty()) search.reset();
    return list(db, documents::DocumentFilter{std::nullopt, a.category, search}, a.page);
  });
  registry.command("get_documents_by_patient", [](db::Connection& db, PatientListArgs a) {
    // The filter is filled by position: patient, category, search. All three have the same type,
    // so swapped values would still compile and filter on the wrong column.
    return list(db, documents::DocumentFilter{a.patient_id, std::nullopt, std::nullopt}, a.page);
  });
  registry.command("get_documents_by_category", [](db::Connection& db, CategoryListArgs a) {
    return list(db, documents::DocumentFilter{std::nullopt, a.category, std::nullopt}, a.page);
  });
  registry.command("get_document", [](db::Connection& db, IdArgs a) { return documents::get_document(db, a.id); });
  registry.command("update_document", [](Writer& w, UpdateArgs a) {
    return documents::update_document(w.app(), w.pool, a.id, a.category, a.description);
  });
  // True means the delete reported no error, not that a row was found: an unknown id also ends
  // here with true.
  registry.command("delete_document", [](Writer& w, IdArgs a) -> Result<bool> {
    RETURN_IF_ERROR(documents::delete_document(w.app(), w.pool, a.id));
    return true;
  });

  // Big file work (hashing, storing, reading 100 MiB) runs on the blocking pool, off the command workers.
  registry.command("get_document_data",
                   [](CommandContext& ctx, IdArgs a) -> boost::asio::awaitable<Result<std::vector<std::uint8_t>>> {
                     auto w = Inject<Writer>::get(ctx);
                     if (!w) co_return fail(w.error());
                     // The work function owns copies of the writer and the id, so it does not
                     // depend on this coroutine's locals while it runs elsewhere.
                     auto work = [w = *w, id = a.id] { return documents::document_data(w.app(), w.pool, id); };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });

  // The download of the documents page: the bytes go straight to the file the save dialog chose
  // (written whole under a temporary name, flushed, then renamed), never through the page.
  registry.command("save_document_to_path", [](CommandContext& ctx, SaveArgs a) -> boost::asio::awaitable<Status> {
    auto picked = ctx.app().try_state<PickedPaths>();
    // Having no picked paths, a relative path and a path that was not picked all give the same
    // message, and all are refused before the document is read.
    if (!picked || !std::filesystem::path(a.path).is_absolute()) co_return fail(std::string(kNotPickedMessage));
    const auto target = file_io::resolve_write_target(a.path);
    // The resolved target is what gets checked, and the same value is written to below. Writing to
    // a.path instead would separate the checked path from the one used.
    if (target.empty() || !picked->contains(target)) co_return fail(std::string(kNotPickedMessage));
    auto w = Inject<Writer>::get(ctx);
    if (!w) co_return fail(w.error());
    auto work = [w = *w, id = a.id, target]() -> Status {
      // The contents are read in full before the target is touched, so a document that cannot be
      // read leaves an existing file as it was.
      ASSIGN_OR_RETURN(auto bytes, documents::document_data(w.app(), w.pool, id));
      return file_io::write_text_file_to_path(
          target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("upload_document", [](CommandContext& ctx, UploadArgs a) -> boost::asio::awaitable<Result<Document>> {
    auto w = Inject<Writer>::get(ctx);
    if (!w) co_return fail(w.error());
    // Shared ownership means copying the work function does not copy the file, and it lets the
    // function, whose call operator is const, still empty the byte vector afterwards.
    auto input = std::make_shared<UploadDocumentInput>(std::move(a.input));
    auto work = [w = *w, input]() -> Result<Document> {
      // Filled by position, so the order must match the fields of UploadInput; several neighbours
      // share a type and a swap would go unnoticed.
      documents::UploadInput in{input->patient_id, input->record_id, input->appointment_id, input->original_filename,
                                input->mime_type,  input->category,  input->description};
      auto done = documents::upload_document(w.app(), w.pool, in, input->file_data.size, input->file_data.bytes,
                                             new_uuid_v4());
      // The decoded file is not needed once stored; free it before the answer is written.
      std::vector<std::uint8_t>().swap(input->file_data.bytes);
      return done;
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });
}

}  // namespace kalvoro::main
