export interface SetAsideNoticeProps {
  title: string;
  message: string;
  items?: readonly string[];
  action?: string;
}

/** Tells the member that replication kept one of two rows made for the same thing and set the other aside. */
export function SetAsideNotice({ title, message, items, action }: SetAsideNoticeProps) {
  return (
    <div role="status" className="set-aside-notice">
      <strong>{title}</strong>
      <p>{message}</p>
      {items && items.length > 0 ? (
        <ul>
          {items.map((item, i) => (
            <li key={i}>{item}</li>
          ))}
        </ul>
      ) : null}
      {action ? <p>{action}</p> : null}
    </div>
  );
}
