// The stand-in cloud's own contract where no command of the program covers it yet: the key
// service, as two devices of one account see it, and the management of an organization's members.
#include "support/cloud_standin.hpp"

#include <gtest/gtest.h>

#include <map>

#include "net/http.hpp"

namespace kalvoro::testing {
namespace {

using nlohmann::json;

// Refusals are returned like successes, so a test can check the status and the error body
// together.
struct Reply {
  long status;
  json body;
};

struct KeyService : ::testing::Test {
  CloudStandin cloud;

  // Sends one request as the holder of the token and throws only if no reply arrives or the body
  // is not JSON. Without a body argument no Content-Type header is sent, as for the GET and DELETE
  // calls below.
  Reply send(const std::string& method, const std::string& path, const std::string& token,
             std::optional<json> body = std::nullopt) {
    net::HttpRequest r;
    r.method = method;
    r.url = cloud.base_url() + path;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
      r.body = body->dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    net::HttpOptions o;
    o.ca_file = test_certificates().ca.string();
    auto reply = net::send_http(r, o);
    if (!reply) throw std::runtime_error(reply.error().detail);
    return {reply->status, json::parse(reply->body)};
  }
  // A signed-in device of `email`: its access token.
  std::string device_token(const std::string& email, const std::string& device_id) {
    // Signing in takes two steps: a control call issues a one-time style code tied to the email
    // and device id, and the public exchange route turns that code into an access token. The
    // device id given here is the name under which the key service later lists the device.
    net::HttpRequest r{"POST", cloud.base_url() + "/auth/desktop/exchange-code",
                       {{"Content-Type", "application/json"}},
                       json{{"app", "kalvoro"},
                            {"code", cloud.control("POST", "/__control/desktop-code",
                                                   {{"email", email}, {"deviceId", device_id}})["code"]}}
                           .dump()};
    net::HttpOptions o;
    o.ca_file = test_certificates().ca.string();
    return json::parse(net::send_http(r, o)->body)["data"]["accessToken"];
  }
};

// Follows one envelope through its life: both devices publish a key, the holder finds the joiner
// without an envelope and posts one, and the joiner reads and deletes it. The steps build on each
// other, so their order matters.
TEST_F(KeyService, EnvelopesTravelFromTheHolderToTheNewDevice) {
  cloud.add_user("k@clinic.test", "pw-12345678");
  auto holder = device_token("k@clinic.test", "dev-holder");
  auto joiner = device_token("k@clinic.test", "dev-joiner");

  EXPECT_EQ(send("PUT", "/e2ee/identity-key", holder, json{{"publicKey", "A="}, {"publicKeyFormat", "x25519-v1"}}).body,
            json({{"success", true}}));
  EXPECT_EQ(send("PUT", "/e2ee/identity-key", joiner, json{{"publicKey", "B="}, {"publicKeyFormat", "x25519-v1"}}).status, 200);
  // The same key again is fine; another key needs proof.
  EXPECT_EQ(send("PUT", "/e2ee/identity-key", joiner, json{{"publicKey", "B="}, {"publicKeyFormat", "x25519-v1"}}).status, 200);
  // Only the key differs from the accepted repeat above, so the 403 comes from the attempt to
  // replace a published key.
  auto swap = send("PUT", "/e2ee/identity-key", joiner, json{{"publicKey", "C="}, {"publicKeyFormat", "x25519-v1"}});
  EXPECT_EQ(swap.status, 403);
  EXPECT_EQ(swap.body["error"]["code"], "IDENTITY_KEY_PROOF_REQUIRED");

  // The joiner is still listed with "B=", which shows that the refused swap changed nothing. The
  // holder asking is not listed among its own peers.
  auto missing = send("GET", "/e2ee/key-envelopes/missing-recipients", holder);
  EXPECT_EQ(missing.body["data"]["peers"],
            json::parse(R"([{"recipientDeviceId":"dev-joiner","deviceName":"dev-joiner","publicKey":"B=","publicKeyFormat":"x25519-v1"}])"));

  // The nested braces build an array holding a single envelope object, hence the accepted count of
  // 1 below. Posting it takes the joiner off the missing list at once, before the joiner has
  // fetched anything.
  auto posted = send("POST", "/e2ee/key-envelopes", holder,
                     json{{"envelopes", {{{"recipientDeviceId", "dev-joiner"}, {"sealedPayload", "c2VhbGVk"},
                                          {"payloadFormat", "sealed-envelope-v1"}}}}});
  EXPECT_EQ(posted.body["data"]["accepted"], 1);
  EXPECT_TRUE(send("GET", "/e2ee/key-envelopes/missing-recipients", holder).body["data"]["peers"].empty());
  EXPECT_TRUE(send("GET", "/e2ee/key-envelopes", holder).body["data"]["envelopes"].empty());

  // The listing depends on who asks: the holder's was empty just above, while the joiner sees the
  // envelope addressed to it, with the sender filled in by the service.
  auto pending = send("GET", "/e2ee/key-envelopes", joiner).body["data"]["envelopes"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["senderDeviceId"], "dev-holder");
  EXPECT_EQ(pending[0]["sealedPayload"], "c2VhbGVk");
  EXPECT_EQ(pending[0]["payloadFormat"], "sealed-envelope-v1");
  std::string id = pending[0]["id"];
  // Only the recipient may consume it.
  EXPECT_EQ(send("DELETE", "/e2ee/key-envelopes/" + id, holder).status, 404);
  // Succeeds only because the holder's refused attempt left the envelope in place; deleting is
  // what empties the joiner's list.
  EXPECT_EQ(send("DELETE", "/e2ee/key-envelopes/" + id, joiner).status, 200);
  EXPECT_TRUE(send("GET", "/e2ee/key-envelopes", joiner).body["data"]["envelopes"].empty());
}

// The same request is sent with an unknown token, a live one and then the same one expired. The
// 200 in between shows that the later 401 is due to the expiry, and the error code names that
// cause.
TEST_F(KeyService, NeedsALiveAccessToken) {
  cloud.add_user("l@clinic.test", "pw-12345678");
  auto token = device_token("l@clinic.test", "dev-1");
  EXPECT_EQ(send("GET", "/e2ee/key-envelopes", "at_unknown").status, 401);
  EXPECT_EQ(send("GET", "/e2ee/key-envelopes", token).status, 200);
  cloud.expire_tokens();
  auto expired = send("GET", "/e2ee/key-envelopes", token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["error"]["code"], "TOKEN_EXPIRED");
}

// Owners and administrators manage an organization's seats, invitations and members; the others
// may only read and leave.
struct OrganizationMembers : KeyService {
  // Access tokens, not user ids; the ids are kept by name in the map below, because the member
  // routes address people by id.
  std::string owner, admin, other_admin, member;
  void SetUp() override {
    // The map points at the token fields so that one loop can fill them all. "admin2" is a second
    // person with the role "admin", needed to test what one administrator may do to another.
    std::map<std::string, std::string*> who{{"owner", &owner}, {"admin", &admin}, {"admin2", &other_admin}, {"member", &member}};
    json list = json::array();
    for (auto& [name, token] : who) {
      auto id = cloud.add_user(name + "@clinic.test", "Secret123");
      *token = device_token(name + "@clinic.test", "dev-" + name);
      list.push_back({{"userId", id}, {"role", name == "admin2" ? "admin" : name}});
      ids[name] = id;
    }
    // Membership is set in one call after all the users exist, since the list needs their ids.
    // Every test of this fixture thus starts with four members in org1.
    cloud.control("POST", "/__control/org-members", {{"orgId", "org1"}, {"members", list}});
  }
  std::map<std::string, std::string> ids;
};

TEST_F(OrganizationMembers, InvitationsAreSentListedRefusedTwiceAndCancelled) {
  EXPECT_EQ(send("GET", "/organizations/org1/seats", member).body["data"]["currentMembers"], 4);
  // The spaces and capitals are deliberate: the reply must hold the trimmed, lower-case address,
  // and the first refused case below matches that form.
  auto sent = send("POST", "/organizations/org1/invitations", admin, json{{"email", " New@Clinic.test "}, {"role", "member"}});
  ASSERT_EQ(sent.status, 201) << sent.body.dump();
  EXPECT_EQ(sent.body["data"]["invitation"]["email"], "new@clinic.test");
  std::string id = sent.body["data"]["invitation"]["id"];

  struct Case {
    std::string token_of, email, role;
    long status;
    std::string message_part;
  };
  // The first row is a duplicate only because of the invitation sent above. The third and fourth
  // differ in role alone: "owner" is an invalid role for anyone to invite, while "admin" is valid
  // but not for an administrator to give.
  const std::vector<Case> refused = {
      {"admin", "new@clinic.test", "member", 409, "already been sent"},
      {"admin", "member@clinic.test", "readonly", 409, "already a member"},
      {"admin", "x@clinic.test", "owner", 400, "Invalid role"},
      {"admin", "x@clinic.test", "admin", 403, "owner"},
      {"member", "x@clinic.test", "member", 403, "owners and admins"},
      {"owner", "not-an-address", "member", 400, "valid email"},
  };
  std::map<std::string, std::string> token{{"admin", admin}, {"member", member}, {"owner", owner}};
  for (const auto& c : refused) {
    auto r = send("POST", "/organizations/org1/invitations", token[c.token_of], json{{"email", c.email}, {"role", c.role}});
    EXPECT_EQ(r.status, c.status) << c.email << " " << c.role;
    EXPECT_NE(r.body["error"]["message"].get<std::string>().find(c.message_part), std::string::npos) << r.body.dump();
  }
  // Still one entry, so none of the six refused calls stored an invitation. A plain member may
  // read this list, although the deletion that follows is refused to the same token.
  auto listed = send("GET", "/organizations/org1/invitations", member).body["data"]["invitations"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "pending");
  EXPECT_EQ(send("DELETE", "/organizations/org1/invitations/" + id, member).status, 403);
  // The owner cancels an invitation that an administrator sent, so cancelling is not tied to the
  // sender. The repeat gives 404 because the invitation is gone.
  EXPECT_EQ(send("DELETE", "/organizations/org1/invitations/" + id, owner).status, 200);
  EXPECT_EQ(send("DELETE", "/organizations/org1/invitations/" + id, owner).status, 404);
  EXPECT_TRUE(send("GET", "/organizations/org1/invitations", owner).body["data"]["invitations"].empty());
}

TEST_F(OrganizationMembers, RoleChangesFollowWhoMayActOnWhom) {
  struct Case {
    std::string actor, target, role;
    long status;
  };
  // The rows run in order against one organization, and successes stay in effect. The five
  // refusals come first, while the starting roles still hold; the last row turns admin into a
  // member, so an administrator's row placed after it would no longer test administrator rights.
  const std::vector<Case> cases = {
      {"member", "admin2", "member", 403},   // members manage nobody
      {"admin", "owner", "member", 403},     // the owner is untouchable
      {"admin", "admin2", "member", 403},    // admins leave other admins alone
      {"admin", "member", "admin", 403},     // only the owner makes admins
      {"owner", "member", "owner", 400},     // ownership is never granted here
      {"admin", "member", "readonly", 200},
      {"owner", "admin2", "member", 200},
      {"admin", "admin", "member", 200},     // an admin may step down
  };
  std::map<std::string, std::string> token{{"admin", admin}, {"member", member}, {"owner", owner}};
  for (const auto& c : cases) {
    auto r = send("PUT", "/organizations/org1/members/" + ids[c.target] + "/role", token[c.actor], json{{"role", c.role}});
    EXPECT_EQ(r.status, c.status) << c.actor << " -> " << c.target << " as " << c.role << ": " << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.body["data"]["member"]["role"], c.role);
    }
  }
  // Reads the roles back through another route, so the changes are shown to be stored and not
  // merely echoed in the replies. The limit of 10 fits all four members on the first page.
  auto listed = send("GET", "/organizations/org1/members?limit=10&page=1", owner).body["data"]["members"];
  std::map<std::string, std::string> roles;
  for (const auto& m : listed) roles[m["email"]] = m["role"];
  EXPECT_EQ(roles["member@clinic.test"], "readonly");
  EXPECT_EQ(roles["admin2@clinic.test"], "member");
  EXPECT_EQ(roles["owner@clinic.test"], "owner");
}

TEST_F(OrganizationMembers, MembersAreRemovedOrLeaveButTheOwnerStays) {
  EXPECT_EQ(send("DELETE", "/organizations/org1/members/" + ids["owner"], admin).status, 403);
  // A member may not remove even themselves through this route; going away voluntarily has the
  // separate leave route used below.
  EXPECT_EQ(send("DELETE", "/organizations/org1/members/" + ids["member"], member).status, 403);
  EXPECT_EQ(send("DELETE", "/organizations/org1/members/" + ids["member"], admin).status, 200);
  // The second removal finds nobody, which gives 404 and not the 403 of a forbidden target.
  EXPECT_EQ(send("DELETE", "/organizations/org1/members/" + ids["member"], admin).status, 404);
  EXPECT_EQ(send("GET", "/organizations/org1/seats", member).status, 403);  // no longer a member
  EXPECT_EQ(send("POST", "/organizations/org1/leave", owner).status, 400);
  EXPECT_EQ(send("POST", "/organizations/org1/leave", other_admin).status, 200);
  // Four members at the start, less the one removed and the second administrator who left, leaves
  // owner and admin: 4 - 1 - 1 = 2. The owner's refused leave does not count.
  EXPECT_EQ(send("GET", "/organizations/org1/seats", owner).body["data"]["currentMembers"], 2);
  // An unknown token gives 401, unlike the removed member above, whose token is still accepted but
  // who gets 403 for this organization.
  EXPECT_EQ(send("GET", "/organizations/org1/seats", "at_unknown").status, 401);
}

}  // namespace
}  // namespace kalvoro::testing
