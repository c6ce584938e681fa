// What the agent client passes to the update agent "Agent.exe" and relies on: where it lives,
// how it is started, its port file, its handshake, the headers of every request, its resources
// and the status classes of its replies. Every other file of the client takes these names from
// here.
#pragma once

#include <cstdint>

namespace Agent {

// ---- Location and start ----
constexpr const char* kAgentExecutableName = "Agent.exe";
// Below the common application-data folder, and below a platform folder ("qdradir=").
constexpr const char* kAgentFolderUnderCommonAppData = "Quendra/Agent";
constexpr const char* kAgentFolderUnderPlatform = "/Agent";
// A setup that lies in a platform tree ("<root>/Apps/Quendra/...") finds the agent in that tree.
constexpr const char* kPlatformTreeMarker = "/Apps/Quendra/";
constexpr const char* kAgentFolderUnderTreeRoot = "Apps/Quendra/Agent";
// The developer override file: the setup path with its extension replaced by this.
constexpr const char* kOverrideExtension = "DEBUG";
constexpr const char* kOverrideAgentDirKey = "agentdir=";
constexpr const char* kOverridePlatformDirKey = "qdradir=";

constexpr const char* kLocaleArgument = "--locale=%s";
constexpr const char* kSessionArgument = "--session=%s";
constexpr const char* kSwitcherRetail = "--switcherretail";
constexpr const char* kSwitcherBeta = "--switcherbeta";
constexpr const char* kSwitcherPtr = "--switcherptr";

// ---- Port ----
constexpr const char* kPortFileExtension = ".dat";
constexpr int32_t kDefaultAgentPort = 1120;

// ---- Handshake ----
constexpr const char* kHandshakeUrlFormat = "http://127.0.0.1:%d/agent";
constexpr const char* kHandshakePidHeader = "PID";
constexpr const char* kReplyVersion = "version";
constexpr const char* kReplyPid = "pid";
constexpr const char* kReplyUserId = "user_id";
constexpr const char* kReplyAuthorization = "authorization";
constexpr const char* kReplySession = "session";
// Sizes of the handshake's text fields, terminator included.
constexpr uint32_t kVersionSize = 32;
constexpr uint32_t kAuthorizationSize = 33;
constexpr uint32_t kSessionSize = 32;

// ---- Requests ----
constexpr const char* kAgentHost = "127.0.0.1";
constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kPidHeader = "pid";
constexpr const char* kCurlUserAgent = "cindral-agent/1.0";
constexpr const char* kBodyContentType = "Content-Type: text/plain";
constexpr const char* kPipeNamePrefix = "\\\\.\\pipe";
constexpr const char* kPipeNameSuffix = ".pipe";

// ---- Resources ----
constexpr const char* kResourceAgent = "/agent";
constexpr const char* kResourceGame = "/game";
constexpr const char* kResourceGamePrefix = "/game/";
constexpr const char* kResourceInstall = "/install";
constexpr const char* kResourceInstallPrefix = "/install/";
constexpr const char* kResourceUpdate = "/update";
constexpr const char* kResourceVersion = "/version";
constexpr const char* kResourceBackfill = "/backfill";
constexpr const char* kResourceRegister = "/register";
constexpr const char* kResourceGameSession = "/gamesession";
constexpr const char* kResourceCreateShortcut = "/createshortcut";
// A job created by a POST answers with this member; GET polls it, DELETE stops it.
constexpr const char* kReplyResponseUri = "response_uri";

// ---- The platform's own uids ----
constexpr const char* kPlatformUid = "quendra";
constexpr const char* kClientUid = "client";

// ---- Status classes of a reply ----
constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusBadRequest = 400;
constexpr int32_t kStatusUnauthorized = 401;  // asks for a new handshake
constexpr int32_t kStatusNotFound = 404;
constexpr int32_t kStatusNotAllowed = 405;
// An "error" member in this range (or 1 or 2) is an agent error.
constexpr int32_t kAgentErrorFirst = 2100;
constexpr int32_t kAgentErrorLast = 3003;

// ---- The client's own codes ----
// Connection state (`lastError`).
constexpr int32_t kErrorHandshake = 803;       // a handshake is under way or failed
constexpr int32_t kErrorNoAgent = 2111;        // no agent executable was found
constexpr int32_t kErrorAgentLaunch = 2115;    // the signature check or the launch failed
// Codes of OnError with target "agent".
constexpr int32_t kErrorCodeNoExecutable = 1;
constexpr int32_t kErrorCodeNotStarted = 2;
constexpr int32_t kErrorCodeRefused = 2300;
constexpr int32_t kErrorCodeSimpleRequest = 2400;

}  // namespace Agent
