// The product web site's few pages that the interface links to: the account page (its billing
// tab), features, support and pricing. Plain static pages: the local service takes no payments.
#include <string>

#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"

namespace tessaro::localcloud {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Serves a fixed table of small HTML pages held in the program itself. Registration gives each row
// its own GET route, and a request joins that row's title and body with a menu built from all
// rows. A new row therefore brings both its page and a link to it on the others. The link prefix
// is the one part that depends on the request.
struct SitePage {
  const char* path;
  const char* title;
  const char* body;
};

// Titles and bodies go into the page without escaping, so they must be valid HTML. The plan
// figures are fixed text and do not follow the stored plan.
constexpr SitePage kPages[] = {
    {"/account", "Your account",
     "<section id=\"billing\"><h2>Billing</h2>"
     "<p>This local service runs every account on its local plan: 10-minute songs, 100 songs a day and 600 "
     "minutes of transcription. It takes no payments, so there is nothing to upgrade or cancel here.</p>"
     "<p>To change the allowance of the local plan, edit the service's data folder.</p></section>"},
    {"/features", "Features",
     "<ul><li>Transcribes a song and flags the words on your list.</li>"
     "<li>AI review finds the words a list misses.</li>"
     "<li>Mute, bleep, reverse or replace each word, or swap in the instrumental.</li>"
     "<li>Batch cleaning of whole folders with the command-line tool.</li></ul>"},
    {"/support", "Support",
     "<p>Tessaro Editor writes its log to <code>~/.local/state/TessaroEditor/editor.log</code>; include it when you report a problem.</p>"
     "<p>The editor's Settings show whether FFmpeg was found and which version runs.</p>"},
    {"/pricing", "Pricing",
     "<p>The local service has one plan, free of charge: 10-minute songs, 100 songs a day, 600 minutes of "
     "transcription and 50 instrumental pieces a day.</p>"},
};

// Links stay on the address the page was reached on (behind an editor's proxy, under its prefix).
void site_page(Res& res, const SitePage& p, const std::string& prefix) {
  std::string nav;
  for (const auto& other : kPages) {
    nav += "<a href=\"" + prefix + other.path + "\">" + other.title + "</a>";
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Allows inline styles and nothing else: a script, image or outside stylesheet added to a page
  // would be blocked by the browser.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_content(std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>") + p.title +
                      " · Tessaro</title><style>"
                      "body{background:#0f0f0f;color:#ececee;font-family:system-ui,sans-serif;max-width:40em;"
                      "margin:3em auto;padding:0 1em;line-height:1.5}a{color:#7dd3fc;margin-right:1.2em}"
                      "nav{margin-bottom:2em}code{background:#1e1e20;padding:0 .3em}</style></head><body><nav>" +
                      nav + "</nav><h1>" + p.title + "</h1>" + p.body + "</body></html>",
                  "text/html; charset=utf-8");
}

}  // namespace

void add_site_routes(Service& s) {
  for (const auto& p : kPages) {
    // The handler keeps a reference to the row, which stays valid because kPages lives as long as
    // the program. A reference to a loop copy would dangle.
    s.route(Method::Get, p.path, "site", [&s, &p](const Req& req, Res& res) { site_page(res, p, s.public_prefix(req)); });
  }
}

}  // namespace tessaro::localcloud
