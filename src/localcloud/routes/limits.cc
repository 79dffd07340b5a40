// Plan limits, as the editor reads them before it uploads anything.
#include "base/utc_time.h"
#include "localcloud/server/http_util.h"
#include "localcloud/server/service.h"

namespace tessaro::localcloud {

// Answers a signed-in user with the plan's ceilings, the credits left and today's song count, read
// when the request comes in and reserving nothing. If either store lookup fails, the answer is a
// 500 instead of partial figures.
void add_limits_routes(Service& s) {
  s.route(Method::Get, "/api/protected/limits", "limits", [&s](const httplib::Request& req, httplib::Response& res) {
    auto user = authenticate(s, req, res);
    if (!user) return;
    auto plan = s.store().plan_of(*user);
    if (!plan) return refuse(res, 500, "internal", "STORE_ERROR", plan.error().text());
    // Days are UTC days, so the count starts again at midnight UTC whatever the user's time zone.
    auto today = s.store().songs_on_day(user->id, utc_text(s.now(), UtcForm::Day));
    if (!today) return refuse(res, 500, "internal", "STORE_ERROR", today.error().text());
    send_json(res, 200,
              {{"maxSongMinutes", plan->max_song_minutes},
               {"dailySongLimit", plan->daily_song_limit},
               {"songsToday", *today},
               {"credits", user->credits},
               {"instrumentalAllowance", plan->instrumental_allowance},
               {"plan", plan->name}});
  });
}

}  // namespace tessaro::localcloud
