// The export commands: sessions that pipe frames into FFmpeg, encoded files and stills.

#include "app/command_handlers.h"
#include "app/export_requests.h"
#include "export/ffmpeg.h"
#include "export/request.h"
#include "export/sessions.h"
#include "export/stills.h"

namespace app::handlers {

namespace {

export_::FfmpegContext ffmpeg_context(Invocation& in)
{
    return {*in.state().ffmpeg, in.app().folders().cache, in.app().config().version};
}

} // namespace

Result<Reply> cancel_export(Invocation& in)
{
    auto session_id = TRY(in.arg<std::string>("sessionId"));
    return to_reply(export_::cancel_export(in.state().export_sessions, session_id));
}

Result<Reply> finish_export(Invocation& in)
{
    auto session_id = TRY(in.arg<std::string>("sessionId"));
    auto result = TRY(export_::finish_export(in.state().export_sessions, session_id));
    return to_reply(result.to_json());
}

Result<Reply> write_export_frame(Invocation& in)
{
    auto frame = TRY(check_export_frame(in.headers(), in.raw_body()));
    // The main thread only queues the frame: the session's writer answers once FFmpeg's pipe has
    // taken it (or refuses it in its turn when two frames wait already), and the body goes to
    // FFmpeg as it arrived, without a copy.
    export_::write_export_frame(in.state().export_sessions, frame.session_id, frame.frame_index,
        in.take_raw_body(),
        [respond = in.defer_reply()](Result<void> written) { respond(to_reply(std::move(written))); });
    return Reply::json_text("null");
}

Result<Reply> begin_export(Invocation& in)
{
    auto request = TRY(in.arg<export_::ExportSessionRequest>("request"));
    auto session = TRY(export_::begin_export(
        ffmpeg_context(in), in.state().project_root, in.state().export_sessions, request));
    return to_reply(session.to_json());
}

Result<Reply> save_encoded_export(Invocation& in)
{
    auto encoded = TRY(check_encoded_export(in.headers(), in.raw_body()));
    auto path = TRY(export_::save_encoded_export(
        in.state().project_root, encoded.file_name, encoded.format, encoded.bytes));
    return to_reply(json::Value(std::move(path)));
}

Result<Reply> export_png(Invocation& in)
{
    auto file_name = TRY(in.arg<std::string>("fileName"));
    auto png_base64 = TRY(in.arg<std::string>("pngBase64"));
    auto path = TRY(export_::export_png(in.state().project_root, file_name, png_base64));
    return to_reply(json::Value(std::move(path)));
}

Result<Reply> ffmpeg_status(Invocation& in)
{
    return to_reply(export_::ffmpeg_status(ffmpeg_context(in)));
}

} // namespace app::handlers
