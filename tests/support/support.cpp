// Placeholder so the support library always has a translation unit.
namespace selka::testing { void support_anchor() {} }
