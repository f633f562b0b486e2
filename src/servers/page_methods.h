// The page methods of the local media servers (image previews; the page-API table calls them). Each answers
// {ok, ...} and never throws. Any thread.
#pragma once
#include "foundation/json.h"

namespace tarv::servers {

// {ok, url, converted} for a local image file, or {ok:false, error}.
Json image_preview_url(const Json& file_path);
// Forgets the local previews (the viewer closed): {ok: true}.
Json release_image_previews();
// {ok, url} for a remote image, fetched once and held, or {ok:false, error}.
Json image_preview_remote_url(const Json& url);
// The post viewer closed: the remote images go in 10 minutes unless shown again. {ok: true}.
Json park_remote_image_previews();
// The input changed: {ok: true, released}.
Json release_remote_image_previews();

}  // namespace tarv::servers
