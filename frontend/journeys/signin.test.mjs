// The sign-in journey driven by the real record-API client against the running local service:
// sign-in methods → realtime stream → the provider's consent page → code → token, then
// refresh, the word list and feedback through the same client. Run by scripts/suites/signin.sh,
// which starts the service and trusts its CA (NODE_EXTRA_CA_CERTS) before node starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EventSource } from "eventsource";
import PocketBase from "pocketbase";

globalThis.EventSource = EventSource;

const base = process.env.TESSARO_CLOUD_URL;
const apiKey = process.env.TESSARO_API_KEY;
if (!base || !apiKey) throw new Error("TESSARO_CLOUD_URL and TESSARO_API_KEY must be set");

// The client wraps the underlying failure; the interface shows that failure's own text.
function rootMessage(e) {
  while (e?.originalError) e = e.originalError;
  return e?.message;
}

function payloadOf(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}

// What the system browser does with the authorisation URL: show the consent page, submit the
// user's choice, and follow the provider's redirect to the service's redirect page.
async function browse(url, decision) {
  const page = await fetch(url);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<form method="post" action="\/oauth2\/authorize">/);
  const form = new URLSearchParams(new URL(url).searchParams);
  form.set("decision", decision);
  const answer = await fetch(new URL("/oauth2/authorize", base), { method: "POST", body: form, redirect: "manual" });
  assert.equal(answer.status, 302);
  const location = answer.headers.get("location");
  const landing = await fetch(location);
  return { location, landing };
}

test("sign-in with the provider gives a session whose token expires in the future", async () => {
  const pb = new PocketBase(base);
  // A session that has gone stale is still sent along; it must not stand in the way.
  pb.authStore.save("stale.session.token", null);
  let browsed;
  const auth = await pb.collection("users").authWithOAuth2({
    provider: "google",
    urlCallback: (url) => {
      assert.ok(url.includes("redirect_uri=" + encodeURIComponent(base + "/api/oauth2-redirect")) ||
                url.includes("redirect_uri=" + base + "/api/oauth2-redirect"), url);
      browsed = browse(url, "allow");
    },
  });
  const { landing } = await browsed;
  assert.equal(landing.status, 200);
  assert.ok(auth.token);
  assert.ok(payloadOf(auth.token).exp > Date.now() / 1000 + 6 * 86400);
  assert.equal(auth.record.email, "local@tessaro.localhost");
  for (const k of ["id", "email", "name", "avatar", "created"]) assert.ok(k in auth.record, k);
  assert.ok(pb.authStore.isValid);

  // Refresh sends the raw token and gives a new session for the same user.
  const before = pb.authStore.token;
  await new Promise((r) => setTimeout(r, 1100)); // a later second gives a different exp
  const refreshed = await pb.collection("users").authRefresh();
  assert.equal(refreshed.record.id, auth.record.id);
  assert.notEqual(refreshed.token, before);
  assert.ok(payloadOf(refreshed.token).exp > payloadOf(before).exp);

  // The word list page by page, as the interface reads it, matches the API-key list.
  const words = await pb.collection("words").getFullList({ batch: 500 });
  const listed = await (await fetch(base + "/api/protected/words", { headers: { "X-API-Key": apiKey } })).json();
  assert.equal(words.length, listed.words.length);
  assert.ok(words.length > 500, "more than one page");
  assert.equal(new Set(words.map((w) => w.word)).size, words.length);

  // Feedback in the signed-in user's name.
  const fb = await pb.collection("feedback").create({ user: auth.record.id, message: "Works here.", screen: "welcome",
                                                      metadata: { app: { selectedService: "tessaro" } } });
  assert.equal(fb.user, auth.record.id);
  await assert.rejects(pb.collection("feedback").create({ user: "u99999999999999", message: "Not me." }),
                       (e) => e.status === 400);

  // Billing takes the same token as a bearer token.
  const me = await fetch(base + "/api/billing/me", { headers: { Authorization: "Bearer " + pb.authStore.token } });
  assert.equal(me.status, 200);
  assert.equal((await me.json()).subscription.status, "active");
});

test("denied consent ends the sign-in with the provider's error", async () => {
  const pb = new PocketBase(base);
  let browsed;
  await assert.rejects(
    pb.collection("users").authWithOAuth2({ provider: "google", urlCallback: (url) => { browsed = browse(url, "deny"); } }),
    (e) => {
      assert.equal(rootMessage(e), "OAuth2 redirect error or missing code: access_denied");
      return true;
    },
  );
  const { location } = await browsed;
  assert.equal(new URL(location).searchParams.get("error"), "access_denied");
  assert.ok(!pb.authStore.isValid);
});

test("an answer with another state never reaches the waiting client", async () => {
  const pb = new PocketBase(base);
  let landed;
  const pending = pb.collection("users").authWithOAuth2({
    provider: "google",
    requestKey: "signin",
    urlCallback: (url) => {
      const u = new URL(url);
      u.searchParams.set("state", "someoneelse" + u.searchParams.get("state"));
      landed = browse(u.toString(), "allow");
    },
  });
  const outcome = pending.then(() => "signed in", (e) => e);
  await new Promise((r) => setTimeout(r, 200));
  while (!landed) await new Promise((r) => setTimeout(r, 50));
  const { landing } = await landed;
  assert.equal(landing.status, 404);
  pb.cancelRequest("signin");
  const e = await outcome;
  assert.notEqual(e, "signed in");
  assert.ok(e.isAbort, String(e));
  assert.ok(!pb.authStore.isValid);
});

test("a missing provider fails before anything is opened", async () => {
  const pb = new PocketBase(base);
  let opened = false;
  await assert.rejects(
    pb.collection("users").authWithOAuth2({ provider: "github", urlCallback: () => { opened = true; } }),
    (e) => rootMessage(e) === 'Missing or invalid provider "github".',
  );
  assert.equal(opened, false);
});
