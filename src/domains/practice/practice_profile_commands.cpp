/*
 * Exposes the practice profile and the members' specialties and licence numbers as commands. The
 * handlers unpack their arguments and pass them to the database functions, whose results go back
 * unchanged. Commands that write a member's row first pass through may_write_member_row, and
 * obtain the writer only after it has agreed.
 */
#include "domains/practice/practice_profile_commands.hpp"

#include <fmt/format.h>

#include "access_gate/access_cache.hpp"
#include "core/app_context.hpp"
#include "domains/practice/member_specialties.hpp"
#include "domains/practice/practice_profile.hpp"
#include "gateway/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

namespace profile = db::practice_profile;
namespace members = db::member_specialties;

// Serves both as the permission looked up and as the text in the refusal, so the message names
// exactly the right that was missing.
constexpr std::string_view kStaffManage = "staff:manage";

// A member's own row is theirs to write; another member's row needs the right to manage staff,
// since the licence number is printed on that member's prescriptions.
Status may_write_member_row(CommandContext& ctx, std::string_view user_id) {
  ASSIGN_OR_RETURN(auto session, ctx.state<session_state::SessionState>(state_name<session_state::SessionState>));
  // Ownership is tested first, so members can edit their own row without the staff right. With
  // nobody signed in the optional is empty, and the decision falls to the permission check below.
  if (auto own = session->read_session_value(); own && *own == user_id) return ok();
  ASSIGN_OR_RETURN(auto access, ctx.state<access_gate::AccessCache>(state_name<access_gate::AccessCache>));
  if (access->permits(kStaffManage)) return ok();
  return fail(fmt::format("PERMISSION_DENIED: {}", kStaffManage));
}

// Absent and empty differ here: an absent list leaves the stored specialties alone, while an empty
// one is a value to save and stores "[]". The handler's early return therefore tests for presence,
// not for content.
struct ProfileArgs {
  std::optional<std::vector<std::string>> specialties;
  std::optional<std::string> tooth_numbering;
  KALVORO_ARGS(ProfileArgs, specialties, tooth_numbering)
};
struct NumberingArgs {
  std::string numbering;
  KALVORO_ARGS(NumberingArgs, numbering)
};
struct ImageTypesArgs {
  std::string types_json;
  KALVORO_ARGS(ImageTypesArgs, types_json)
};
struct CategoriesArgs {
  std::string categories_json;
  KALVORO_ARGS(CategoriesArgs, categories_json)
};
struct MemberArgs {
  std::string user_id;
  KALVORO_ARGS(MemberArgs, user_id)
};
struct MemberSpecialtyArgs {
  std::string user_id;
  std::vector<std::string> specialties;
  KALVORO_ARGS(MemberSpecialtyArgs, user_id, specialties)
};
// The number is optional because its absence is a request too: it clears the stored licence
// number.
struct MemberLicenseArgs {
  std::string user_id;
  std::optional<std::string> license_number;
  KALVORO_ARGS(MemberLicenseArgs, user_id, license_number)
};

}  // namespace

void register_practice_profile_commands(CommandRegistry& registry) {
  registry.command("get_practice_profile", [](db::Connection& db) { return profile::read_practice_profile(db); });

  registry.command("save_practice_profile", [](CommandContext& ctx, ProfileArgs a) -> Status {
    if (!a.specialties && !a.tooth_numbering) return ok();  // nothing to save: the database is not needed
    // The writer is requested from the context by hand; as a handler parameter, like in the three
    // commands below, it would be needed before the check above could return.
    ASSIGN_OR_RETURN(auto w, Inject<Writer>::get(ctx));
    return profile::save_practice_profile(w.app(), w.pool, a.specialties, a.tooth_numbering);
  });

  // The scheme is not checked here; an unknown one comes back as the error of the save itself.
  registry.command("save_tooth_numbering", [](const Writer& w, NumberingArgs a) {
    return profile::save_tooth_numbering(w.app(), w.pool, a.numbering);
  });

  registry.command("save_dental_image_types", [](const Writer& w, ImageTypesArgs a) {
    return profile::save_dental_image_types(w.app(), w.pool, a.types_json);
  });

  registry.command("save_document_categories", [](const Writer& w, CategoriesArgs a) {
    return profile::save_document_categories(w.app(), w.pool, a.categories_json);
  });

  registry.command("get_member_specialty",
                   [](db::Connection& db, MemberArgs a) { return members::get_member_specialty(db, a.user_id); });

  registry.command("list_member_specialties", [](db::Connection& db) { return members::list_member_specialties(db); });

  registry.command("set_member_specialty", [](CommandContext& ctx, MemberSpecialtyArgs a) -> Status {
    // Must stay ahead of the write, since set_member_specialty takes any user id and checks no
    // rights of its own. A refusal returns before a writer is requested.
    RETURN_IF_ERROR(may_write_member_row(ctx, a.user_id));
    ASSIGN_OR_RETURN(auto w, Inject<Writer>::get(ctx));
    return members::set_member_specialty(w.app(), w.pool, a.user_id, a.specialties);
  });

  registry.command("set_member_license", [](CommandContext& ctx, MemberLicenseArgs a) -> Status {
    // The same rule as for specialties: a member signed in as "u1" may set the licence of "u1",
    // but needs staff:manage to set that of "u2".
    RETURN_IF_ERROR(may_write_member_row(ctx, a.user_id));
    ASSIGN_OR_RETURN(auto w, Inject<Writer>::get(ctx));
    return members::set_member_license(w.app(), w.pool, a.user_id, a.license_number);
  });
}

}  // namespace kalvoro::main
