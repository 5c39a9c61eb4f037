// Runs in the provider-accounts window's pages during end-to-end runs: reports
// what the page sees, then tries the window's guard step by step.
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (name, value) => fetch('/api/example/report?name=' + name, { method: 'POST', body: JSON.stringify(value) });
  const step = sessionStorage.getItem('hubStep') || '0';
  await report('hub-page-' + step, {
    href: location.href,
    zero: typeof window.zero,
    core: typeof window.__orbel__,
    webkit: typeof window.webkit,
  });
  const dashboards = await (await fetch('/api/example/dashboards')).json();
  if (step === '0') {
    sessionStorage.setItem('hubStep', '1');
    // A payload page that is no provider page is refused.
    location.href = '/api/hub/other';
    // Windows to show that the refused load and the refused new window never happen.
    await sleep(600);
    window.open('/api/hub/providers');
    await sleep(300);
    await report('hub-stayed-other', { href: location.href });
    location.href = dashboards.a + '/dashboard?next=1&back=' + encodeURIComponent(location.origin);
  } else if (step === '1') {
    // After a provider page, another dashboard origin may load.
    sessionStorage.setItem('hubStep', '2');
    location.href = dashboards.b + '/dashboard/x';
  }
})();
