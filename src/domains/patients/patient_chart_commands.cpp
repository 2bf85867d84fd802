/*
 * Exposes a patient's visit history and follow-ups as page commands. Reads run on a plain
 * connection, while follow-up changes go through a Writer, which supplies the application context,
 * the pool and the time stamped on the row. The handlers hold little logic of their own: they fill
 * in defaults, check the page window, and find out whether the member may see clinical notes
 * before calling the history or follow-up store.
 */
#include "domains/patients/patient_chart_commands.hpp"

#include "core/ids.hpp"
#include "domains/patients/patient_followups.hpp"
#include "domains/patients/patient_history.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace history = db::patient_history;
namespace followups = db::patient_followups;

struct PatientIdArgs {
  std::string patient_id;
  KALVORO_ARGS(PatientIdArgs, patient_id)
};
// Each filter may be absent, and absent ones are handed on as such for the store to interpret.
struct HistoryArgs {
  std::optional<std::string> patient_id;
  std::optional<std::string> treatment_template_id;
  std::optional<std::string> prescription_template_id;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::int64_t> limit;
  KALVORO_ARGS(HistoryArgs, patient_id, treatment_template_id, prescription_template_id, date_from, date_to, limit)
};
struct CreateArgs {
  followups::CreatePatientFollowupInput input;
  KALVORO_ARGS(CreateArgs, input)
};
// The id travels beside the input, not inside it, so the input holds only the fields to change.
struct UpdateArgs {
  std::string followup_id;
  followups::UpdatePatientFollowupInput input;
  KALVORO_ARGS(UpdateArgs, followup_id, input)
};
struct CompleteArgs {
  std::string followup_id;
  followups::CompletePatientFollowupInput input;
  KALVORO_ARGS(CompleteArgs, followup_id, input)
};
struct FollowupIdArgs {
  std::string followup_id;
  KALVORO_ARGS(FollowupIdArgs, followup_id)
};
// Without `page` the whole list; with it one window of it.
struct PatientFollowupsArgs {
  std::string patient_id;
  std::optional<bool> include_completed;
  std::optional<PageArg> page;
  KALVORO_ARGS(PatientFollowupsArgs, patient_id, include_completed, page)
};
// Both lists of follow-ups take the same optional window; here the date bound and the staff member
// are optional too.
struct UpcomingArgs {
  std::optional<std::string> until_date;
  std::optional<std::string> assigned_to_staff_id;
  std::optional<PageArg> page;
  KALVORO_ARGS(UpcomingArgs, until_date, assigned_to_staff_id, page)
};

// An absent page is a success holding an empty optional, which the lists read as "no LIMIT". A
// page that check_page refuses is an error, so no query runs for it. PageRequest is filled by
// position, offset before limit.
Result<std::optional<followups::PageRequest>> page_request(const std::optional<PageArg>& page) {
  if (!page) return std::optional<followups::PageRequest>{};
  RETURN_IF_ERROR(check_page(*page, followups::kMaxPageLimit));
  return std::optional<followups::PageRequest>{followups::PageRequest{page->offset, page->limit}};
}

// The history across patients is an appointments read; the notes in it are shown only to members
// who may read clinical records.
Result<bool> may_read_records(CommandContext& ctx) {
  // A missing cache is an error that fails the command, not a "no". A plain "no" still lets the
  // history through, since the answer is passed on as a flag.
  ASSIGN_OR_RETURN(auto access, ctx.state<access_gate::AccessCache>(state_name<access_gate::AccessCache>));
  return access->permits("records:view");
}

}  // namespace

void register_patient_chart_commands(CommandRegistry& registry) {
  registry.command("get_patient_history", [](db::Connection& db, PatientIdArgs a) {
    return history::get_patient_history(db, a.patient_id);
  });
  registry.command("get_patient_treatment_progress", [](db::Connection& db, PatientIdArgs a) {
    return history::patient_treatment_progress(db, a.patient_id);
  });
  registry.command("list_appointment_history",
                   [](CommandContext& ctx, db::Connection& db, HistoryArgs a)
                       -> Result<std::vector<history::PatientHistoryEntry>> {
                     ASSIGN_OR_RETURN(bool records, may_read_records(ctx));
                     // HistoryFilter is filled by position, so the order here must follow its
                     // declaration. Several neighbours share one type, and swapping two of them
                     // would still compile.
                     return history::list_appointment_history(
                         db,
                         history::HistoryFilter{a.patient_id, a.treatment_template_id, a.prescription_template_id,
                                                a.date_from, a.date_to, a.limit},
                         records);
                   });

  // The id is made here and the time comes from the writer, so the store function generates
  // neither and writes exactly the values it is given.
  registry.command("create_patient_followup", [](Writer& w, CreateArgs a) {
    return followups::create_patient_followup(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_patient_followup", [](Writer& w, UpdateArgs a) {
    return followups::update_patient_followup(w.app(), w.pool, a.followup_id, a.input, w.now);
  });
  registry.command("complete_patient_followup", [](Writer& w, CompleteArgs a) {
    return followups::complete_patient_followup(w.app(), w.pool, a.followup_id, a.input, w.now);
  });
  registry.command("delete_patient_followup", [](Writer& w, FollowupIdArgs a) {
    return followups::delete_patient_followup(w.app(), w.pool, a.followup_id);
  });
  registry.command("list_patient_followups",
                   [](db::Connection& db, PatientFollowupsArgs a) -> Result<std::vector<followups::PatientFollowup>> {
                     // The window is checked before the list is read. Leaving out
                     // include_completed means open follow-ups only.
                     ASSIGN_OR_RETURN(auto page, page_request(a.page));
                     return followups::list_patient_followups(db, a.patient_id, a.include_completed.value_or(false),
                                                              page);
                   });
  registry.command("list_upcoming_followups",
                   [](CommandContext& ctx, db::Connection& db, UpcomingArgs a)
                       -> Result<std::vector<followups::PatientFollowup>> {
                     ASSIGN_OR_RETURN(auto page, page_request(a.page));
                     // Without a bound: everything due up to now, in the stored form.
                     return followups::list_upcoming_followups(db, a.until_date.value_or(now_text(ctx.app())),
                                                               a.assigned_to_staff_id, page);
                   });
}

}  // namespace kalvoro::main
