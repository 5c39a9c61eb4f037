(function () {
  'use strict';
  if (document.getElementById('tovalmere-still-opening')) return;
  var host = document.body || document.documentElement;
  if (!host) return;
  var box = document.createElement('div');
  box.id = 'tovalmere-still-opening';
  box.setAttribute('role', 'status');
  box.setAttribute('aria-live', 'polite');
  box.style.cssText = [
    'position: fixed',
    'left: 50%',
    'bottom: 24px',
    'transform: translateX(-50%)',
    'z-index: 2147483647',
    'display: flex',
    'flex-direction: row',
    'align-items: center',
    'gap: var(--ds-space-3, 12px)',
    'padding: var(--ds-space-3, 12px) var(--ds-space-4, 16px)',
    'border: 1px solid var(--ds-border, #e4e4e4)',
    'border-radius: var(--ds-radius-lg, 12px)',
    'background: var(--ds-bg, #ffffff)',
    'color: var(--ds-fg, #2c2c2b)',
    'box-shadow: 0 9px 24px rgb(15 15 15 / 8%)',
    'font: 14px/20px ui-sans-serif, -apple-system, BlinkMacSystemFont, Helvetica, Arial, sans-serif'
  ].join('; ');
  var text = document.createElement('p');
  text.style.margin = '0';
  text.textContent = 'This page has not finished opening.';
  var button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Reload';
  button.style.cssText = [
    'font: inherit',
    'cursor: pointer',
    'padding: 4px 12px',
    'border: 1px solid var(--ds-border, #e4e4e4)',
    'border-radius: 8px',
    'background: var(--ds-bg, #ffffff)',
    'color: inherit'
  ].join('; ');
  button.addEventListener('click', function () {
    window.location.reload();
  });
  box.appendChild(text);
  box.appendChild(button);
  host.appendChild(box);
})();
