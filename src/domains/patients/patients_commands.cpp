#include "domains/patients/patients_commands.hpp"

#include <iostream>


#include "domains/calendar/queue.hpp"
#include "core/ids.hpp"
#include "domains/patients/patients.hpp"
#include "gateway/common.hpp"
#include "store/substring_search.hpp"

namespace kalvoro::main {
namespace {

namespace patients = db::patients;
using patients::Patient;

// Without `page` a list answers the whole array; with it, {"patients": [...], "total": n} so that a
// page can show its pager without loading every row.
struct PatientPage {
  std::vector<Patient> patients;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(PatientPage, patients, total)
};
using PatientList = std::variant<db::RecordRows<Patient>, PatientPage>;

// `after`, with `page`: the page continues after that row's sort key (the last row of the page
// before) instead of counting off `page.offset` rows; the total is the whole list's as ever.
struct ListArgs {
  std::optional<PageArg> page;
  std::optional<patients::PatientCursor> after;
  KALVORO_ARGS(ListArgs, page, after)
};
struct SearchableListArgs {
  std::optional<std::string> query;
  std::optional<PageArg> page;
  std::optional<patients::PatientCursor> after;
  KALVORO_ARGS(SearchableListArgs, query, page, after)
};
// `limit`, instead of `page`: the first matches alone, without the count of the rest.
struct SearchArgs {
  std::string query;
  std::optional<PageArg> page;
  std::optional<patients::PatientCursor> after;
  std::optional<std::int64_t> limit;
  KALVORO_ARGS(SearchArgs, query, page, after, limit)
};
struct IdsArgs {
  std::vector<std::string> ids;
  KALVORO_ARGS(IdsArgs, ids)
};
struct CreateArgs {
  patients::CreatePatientInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct UpdateArgs {
  std::string id;
  patients::UpdatePatientInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};

Result<std::optional<patients::PageRequest>> page_request(patients::PatientList which,
                                                          const std::optional<PageArg>& page,
                                                          std::optional<patients::PatientCursor> after) {
  if (!page) {
    if (after) return fail("A list continued after a row needs a page: give page.limit");
    return std::optional<patients::PageRequest>{};
  }
  RETURN_IF_ERROR(check_page(*page, patients::kMaxPageLimit));
  if (after && which == patients::PatientList::Archived && !after->updated_at)
    return fail("The archived list continues after a row's updated_at: give after.updated_at");
  return std::optional<patients::PageRequest>{patients::PageRequest{page->offset, page->limit, std::move(after)}};
}

// Longer than any name, e-mail or identifier a search box is given for; the database's pattern
// matcher would refuse far longer texts with a message meaning nothing to the member.
Status check_search_text(const std::optional<std::string>& query) {
  return query ? db::search::check_query(*query) : ok();
}

Result<PatientList> list(db::Connection& db, patients::PatientList which, const std::optional<std::string>& query,
                         const std::optional<PageArg>& page_arg, std::optional<patients::PatientCursor> after) {
  RETURN_IF_ERROR(check_search_text(query));
  ASSIGN_OR_RETURN(auto page, page_request(which, page_arg, std::move(after)));
  if (!page) {
    ASSIGN_OR_RETURN(auto rows, patients::patient_rows(db, which, query));
    return PatientList{std::move(rows)};
  }
  ASSIGN_OR_RETURN(auto rows, patients::list_patients(db, which, query, page));
  ASSIGN_OR_RETURN(auto total, patients::count_patients(db, which, query));
  return PatientList{PatientPage{std::move(rows), total}};
}

}  // namespace

void register_patient_commands(CommandRegistry& registry) {
  registry.command("create_patient", [](Writer& w, CreateArgs a) {
    return patients::create_patient(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });

  registry.command("update_patient", [](Writer& w, UpdateArgs a) {
    return patients::update_patient(w.app(), w.pool, a.id, a.input, w.now);
  });

  registry.command("delete_patient", [](Writer& w, IdArgs a) -> Status {
    ASSIGN_OR_RETURN(auto archived, patients::delete_patient(w.app(), w.pool, a.id, w.now));
    // The archive stands once committed; a calendar that cannot be told now is only reported.
    for (const auto& appointment : archived.value_or(std::vector<std::string>{}))
      if (auto q = calendar_sync::enqueue_calendar_delete(w.app(), w.pool, appointment); !q)
        std::cerr << "[delete_patient] calendar-sync delete-enqueue failed for " << appointment << ": " << q.error()
                  << "\n";
    return ok();
  });

  registry.command("restore_patient", [](Writer& w, IdArgs a) {
    return patients::restore_patient(w.app(), w.pool, a.id, w.now);
  });

  registry.command("get_patient", [](db::Connection& db, IdArgs a) { return patients::get_patient(db, a.id); });
  // Many rows in one call (a calendar's patients), instead of one get_patient each.
  registry.command("get_patients_by_ids",
                   [](db::Connection& db, IdsArgs a) { return patients::get_patients_by_ids(db, a.ids); });

  registry.command("get_patients", [](db::Connection& db, ListArgs a) {
    return list(db, patients::PatientList::Active, std::nullopt, a.page, std::move(a.after));
  });
  // The two lists that the page also searches: an optional `query` narrows them like the search.
  registry.command("get_all_patients", [](db::Connection& db, SearchableListArgs a) {
    return list(db, patients::PatientList::All, a.query, a.page, std::move(a.after));
  });
  registry.command("get_archived_patients", [](db::Connection& db, SearchableListArgs a) {
    return list(db, patients::PatientList::Archived, a.query, a.page, std::move(a.after));
  });
  registry.command("search_patients", [](db::Connection& db, SearchArgs a) -> Result<PatientList> {
    if (!a.limit) return list(db, patients::PatientList::Active, a.query, a.page, std::move(a.after));
    RETURN_IF_ERROR(check_search(a.query, a.limit, a.page.has_value() || a.after.has_value()));
    ASSIGN_OR_RETURN(auto rows, patients::first_patient_rows(db, patients::PatientList::Active, a.query, *a.limit));
    return PatientList{std::move(rows)};
  });
}

}  // namespace kalvoro::main
