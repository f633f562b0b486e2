// What a view says under its output folder field: why no job may write there, with "Create it" when the
// folder is missing (the one rule of state/outputFolder.ts).
import type { OutputFolderCheck } from '../state/outputFolder';

export function OutputFolderNote(props: { id: string; check: OutputFolderCheck }) {
  const { problem, missing, create } = props.check;
  if (!problem) return null;
  if (missing)
    return (
      <p class="status warn" id={props.id}>
        {problem}{' '}
        <button type="button" id={`${props.id}-create`} onClick={() => void create()}>
          Create it
        </button>
      </p>
    );
  return (
    <p class="status error" id={props.id}>
      {problem}
    </p>
  );
}
