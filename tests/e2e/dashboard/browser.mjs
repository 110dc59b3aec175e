// The dashboard in a real browser: Debian's chromium, headless, driven by
// playwright-core. Run by dashboard_test.sh inside the client namespace;
// the environment names the dashboard, the token and the helper scripts.
//
//   DASH_URL      https://EXIT:PORT/<base>/
//   DASH_TOKEN    the management token
//   EXPECT_HOST   the exit's host name
//   CLIENT_UP, CLIENT_DOWN, TRAFFIC   shell scripts run at those steps
//   SHOTS         where the screenshots go
import { execFileSync } from "node:child_process";
import { accessSync, constants, mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const url = env("DASH_URL");
const token = env("DASH_TOKEN");
const host = env("EXPECT_HOST");
const shots = env("SHOTS");
mkdirSync(shots, { recursive: true });

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir, name);
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {}
  }
  throw new Error(`${name} not found on PATH`);
}

const step = (what) => console.log(`[browser] ${what}`);
const run = (script) => execFileSync("bash", [script], { stdio: "inherit", timeout: 60000 });
const fail = (what) => {
  throw new Error(what);
};

const root = process.getuid?.() === 0;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || onPath("chromium"),
  headless: true,
  chromiumSandbox: !root,
  args: [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
const problems = [];
try {
  // The exit's certificate is its own, made by `marlevo init`.
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 1366, height: 900 },
    locale: "ru-RU",
  });
  const page = await context.newPage();
  const watch = (p) => {
    // Script errors and refusals by the content security policy; the 401 of
    // the refused login is the one failed load this test causes.
    p.on("console", (m) => {
      if (m.type() === "error" && !/status of 401/.test(m.text())) problems.push(m.text());
    });
    p.on("pageerror", (e) => problems.push(String(e)));
  };
  watch(page);

  step("the page without a session shows the login");
  await page.goto(url);
  if (!page.url().endsWith("/login")) fail(`not sent to the login: ${page.url()}`);
  await page.locator("h1", { hasText: "Мониторинг сервера" }).waitFor();

  step("a wrong token is refused in Russian with 401");
  await page.fill("#token", "A".repeat(64));
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith("/login") && r.request().method() === "POST"),
    page.click("button[type=submit]"),
  ]);
  if (refused.status() !== 401) fail(`wrong token answered ${refused.status()}`);
  await page.locator("[role=alert]", { hasText: "Проверьте токен управления и попробуйте ещё раз." }).waitFor();
  await page.screenshot({ path: path.join(shots, "desktop-login-refused.png") });

  step("the management token opens the dashboard");
  await page.fill("#token", token);
  await Promise.all([page.waitForURL(url), page.click("button[type=submit]")]);
  await page.locator("#host-name", { hasText: host }).waitFor({ timeout: 15000 });
  // Percentages need two host samples, five seconds apart.
  for (const meter of ["#cpu", "#memory", "#disk"]) {
    await page.locator(`${meter} .value`, { hasText: "%" }).waitFor({ timeout: 15000 });
  }
  await page.locator("#sessions", { hasText: /^0$/ }).waitFor({ timeout: 15000 });

  step("a client connects: the session count rises");
  run(env("CLIENT_UP"));
  await page.locator("#sessions", { hasText: /^1$/ }).waitFor({ timeout: 20000 });

  step("traffic: the chart moves");
  run(env("TRAFFIC"));
  const line = page.locator("#chart path.line.tx");
  await line.waitFor({ timeout: 15000 });
  const before = await line.getAttribute("d");
  await page.waitForFunction(
    (old) => {
      const p = document.querySelector("#chart path.line.tx");
      return p && p.getAttribute("d") !== old;
    },
    before,
    { timeout: 15000 },
  );
  await page.waitForFunction(() => !["—", "< 0,01"].includes(document.getElementById("tx-now").textContent), null, {
    timeout: 20000,
  });
  await page.locator("#node-card", { hasText: "v1 + v2" }).waitFor({ timeout: 15000 });
  await page.locator("#events-body tr", { hasText: "Сессия открыта" }).first().waitFor({ timeout: 15000 });
  await page.screenshot({ path: path.join(shots, "desktop-dashboard.png"), fullPage: true });

  step("the same session on a phone's screen");
  const phone = await context.newPage();
  watch(phone);
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(url);
  await phone.locator("#host-name", { hasText: host }).waitFor({ timeout: 15000 });
  await phone.locator("#chart path.line.tx").waitFor({ timeout: 15000 });
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
  if (wide > 390) fail(`the phone page is ${wide} px wide`);
  await phone.screenshot({ path: path.join(shots, "phone-dashboard.png"), fullPage: true });
  await phone.close();

  step("the client leaves: the session count falls");
  run(env("CLIENT_DOWN"));
  await page.locator("#sessions", { hasText: /^0$/ }).waitFor({ timeout: 20000 });

  step("logout ends the session");
  await Promise.all([page.waitForURL(/\/login$/), page.click("form.logout button")]);
  const after = await page.request.get(url + "metrics", { maxRedirects: 0 });
  if (after.status() !== 401) fail(`metrics after logout answered ${after.status()}`);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(shots, "phone-login.png") });

  if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
  step("passed");
} finally {
  await browser.close();
}
