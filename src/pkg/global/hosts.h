// Every host name the client talks to or downloads from, in one place. All of
// them are placeholders under the product's own domain or its maker's.
#pragma once

#include <string_view>

namespace cindral::global::hosts {

// API gateways; several services sit under paths of them.
inline constexpr std::string_view kStageGateway = "https://api.stage.cindral.example";
inline constexpr std::string_view kProdGateway = "https://api.cindral.example";
// Pre-production hosts of single services (the job API and logistics share one).
inline constexpr std::string_view kPreprodReception = "https://reception.preprod.cindral.example";
inline constexpr std::string_view kPreprodDispatcher = "https://dispatcher.preprod.cindral.example";
inline constexpr std::string_view kPreprodTovald = "https://tovald.preprod.cindral.example";
inline constexpr std::string_view kPreprodOrchestrator = "https://orchestrator.preprod.cindral.example";
// Developer environments: "%s" is the environment's name.
inline constexpr std::string_view kDevTemplate = "https://%s.dev.cindral.example";
inline constexpr std::string_view kDevDashboardTemplate = "https://%s.dashboard.dev.cindral.example";

// Event stream.
inline constexpr std::string_view kDevEvents = "https://events.dev.cindral.example";
inline constexpr std::string_view kStageEvents = "https://events.stage.cindral.example";
inline constexpr std::string_view kProdEvents = "https://events.cindral.example";
// User management.
inline constexpr std::string_view kStageAuth = "https://auth.stage.cindral.example";
inline constexpr std::string_view kPreprodAuth = "https://auth.preprod.cindral.example";
inline constexpr std::string_view kProdAuth = "https://auth.cindral.example";
inline constexpr std::string_view kStageAuthEU = "https://auth-eu.stage.cindral.example";
inline constexpr std::string_view kPreprodAuthEU = "https://auth-eu.preprod.cindral.example";
inline constexpr std::string_view kProdAuthEU = "https://auth-eu.cindral.example";
// Dashboards: the one whose links are shown, and the fallback for on-premises hosts.
inline constexpr std::string_view kStageDashboard = "https://dashboard.stage.cindral.example";
inline constexpr std::string_view kPreprodDashboard = "https://dashboard.preprod.cindral.example";
inline constexpr std::string_view kProdDashboard = "https://dashboard.cindral.example";
inline constexpr std::string_view kStageFallbackDashboard = "https://app.stage.cindral.example";
inline constexpr std::string_view kPreprodFallbackDashboard = "https://app.preprod.cindral.example";
inline constexpr std::string_view kProdFallbackDashboard = "https://app.cindral.example";
// Blob storage account.
inline constexpr std::string_view kStageStorage = "https://storage.stage.cindral.example";
inline constexpr std::string_view kProdStorage = "https://storage.cindral.example";
// Tunnel server.
inline constexpr std::string_view kStageTunnel = "https://tunnel.stage.cindral.example";
inline constexpr std::string_view kPreprodTunnel = "https://tunnel.preprod.cindral.example";
inline constexpr std::string_view kProdTunnel = "https://tunnel.cindral.example";
// App upload and the general API.
inline constexpr std::string_view kStageUpload = "https://upload.stage.cindral.example";
inline constexpr std::string_view kProdUpload = "https://upload.cindral.example";
inline constexpr std::string_view kStagePlatform = "https://platform.stage.cindral.example";
inline constexpr std::string_view kProdPlatform = "https://platform.cindral.example";
// Mobile APIs.
inline constexpr std::string_view kStageMobile = "https://mobile.stage.cindral.example";
inline constexpr std::string_view kStageMobileBeta = "https://mobile-beta.stage.cindral.example";
inline constexpr std::string_view kProdMobile = "https://mobile.cindral.example";
// iOS test extraction.
inline constexpr std::string_view kStageXcui = "https://xcui.stage.cindral.example";
inline constexpr std::string_view kProdXcui = "https://xcui.cindral.example";
inline constexpr std::string_view kProdXcuiV2 = "https://xcui2.cindral.example";
// Pages shown to the user.
inline constexpr std::string_view kStageAppAutomation = "https://appautomation.stage.cindral.example";
inline constexpr std::string_view kPreprodAppAutomation = "https://appautomation.preprod.cindral.example";
inline constexpr std::string_view kProdAppAutomation = "https://appautomation.cindral.example";
inline constexpr std::string_view kStageAccessibility = "https://accessibility.stage.cindral.example";
inline constexpr std::string_view kProdAccessibility = "https://accessibility.cindral.example";
inline constexpr std::string_view kStageAutomation = "https://automation.stage.cindral.example";
inline constexpr std::string_view kProdAutomation = "https://automation.cindral.example";
// Mobile session logs and framework reports (host only: credentials go in front).
inline constexpr std::string_view kStageMobileLogsHost = "mobile-api.stage.cindral.example";
inline constexpr std::string_view kProdMobileLogsHost = "mobile-api.cindral.example";
// Downloads: the product's own, the general mirror and the storage bucket.
inline constexpr std::string_view kStageDownloads = "https://downloads.stage.cindral.example";
inline constexpr std::string_view kPreprodDownloads = "https://downloads.preprod.cindral.example";
inline constexpr std::string_view kProdDownloads = "https://downloads.cindral.example";
inline constexpr std::string_view kStageMirror = "https://files.stage.cindral.example";
inline constexpr std::string_view kProdMirror = "https://files.cindral.example";
inline constexpr std::string_view kStageBucket = "https://bucket.stage.cindral.example";
inline constexpr std::string_view kProdBucket = "https://bucket.cindral.example";

// Hosts whose name resolution the local API's prerequisite analysis probes,
// in its order: the maker's main domain first, then the product's own.
inline constexpr std::string_view kMakerAccounts = "https://accounts.morvane.example";
inline constexpr std::string_view kMakerProductAPI = "https://cindral-api.morvane.example";
inline constexpr std::string_view kMakerAPI = "https://api.morvane.example";
inline constexpr std::string_view kMakerWebApp = "https://app.morvane.example";
inline constexpr std::string_view kMakerAuditLog = "https://auditlog.morvane.example";
inline constexpr std::string_view kMakerAuth = "https://auth.morvane.example";
inline constexpr std::string_view kMakerBetaAPI = "https://api-beta.morvane.example";
inline constexpr std::string_view kMakerBillingAPI = "https://billing-api.morvane.example";
inline constexpr std::string_view kMakerBilling = "https://billing.morvane.example";
inline constexpr std::string_view kMakerIntegrations = "https://integrations.morvane.example";
inline constexpr std::string_view kMakerTrackerPlugin = "https://tracker-plugin.morvane.example";
inline constexpr std::string_view kMakerDomain = "https://morvane.example";
inline constexpr std::string_view kMakerServerEvents = "https://events.morvane.example";
inline constexpr std::string_view kMakerTunnel = "https://tunnel.morvane.example";
inline constexpr std::string_view kMakerProductTunnel = "https://cindral-tunnel.morvane.example";
inline constexpr std::string_view kProdAccounts = "https://accounts.cindral.example";
inline constexpr std::string_view kProdAnalytics = "https://analytics.cindral.example";
inline constexpr std::string_view kProdSecondAPI = "https://api2.cindral.example";
inline constexpr std::string_view kProdController = "https://controller.cindral.example";

// The getting-started documentation page.
inline constexpr std::string_view kDocumentation = "https://docs.cindral.example/getting-started";

}  // namespace cindral::global::hosts
