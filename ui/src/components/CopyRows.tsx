// Labelled rows with a Copy button each; values are text, never markup.
import type { ReportRow } from '../lib/report';
import { copyText } from '../lib/clipboard';
import { notify } from '../state/ui';

export function CopyRows(props: { rows: ReportRow[]; title?: string }) {
  return (
    <>
      {props.title && <h3 class="rows-title">{props.title}</h3>}
      <table class="rows">
        <tbody>
          {props.rows.map((r, i) => (
            <tr key={i}>
              <td class="label">{r.label}</td>
              <td class="value">{r.value}</td>
              <td class="act">
                <button
                  type="button"
                  class="copy ghost"
                  title={`Copy ${r.label}`}
                  onClick={() => void copyText(r.value).then((ok) => notify(ok ? 'Copied' : 'Could not copy', !ok))}
                >
                  Copy
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
