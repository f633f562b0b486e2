// Accounts: the Tarv account, then the sites Tarv signs in to for downloads.
import { AccountPanel } from './AccountPanel';
import { SiteAccounts } from './SiteAccounts';
import './accounts.css';

export function AccountsView(props: { active: boolean }) {
  return (
    <div class="accounts">
      <AccountPanel active={props.active} />
      <SiteAccounts active={props.active} />
    </div>
  );
}
