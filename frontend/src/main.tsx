import { render } from 'preact';
import { App } from './app';
import { getLang } from './i18n';
import './styles.css';

document.documentElement.lang = getLang();
render(<App />, document.getElementById('app')!);
// Read by the browser tests to report the first-render time.
performance.mark('app-shell-rendered');
